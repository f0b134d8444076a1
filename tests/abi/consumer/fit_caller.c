/* A C program of a user of the engine: builds a problem from its own
 * columns, fits a two-expert continuous mixture, reads the results, evaluates
 * the model on new rows and has a bad value reported with row and column. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <korvex/fit.h>

#define N 400

/* Number of failed checks so far. Nothing resets it, and main turns it into the exit status at the
   very end. */
static int failures = 0;

/* Records a failed check and carries on, so one run reports all the failures it meets. The
   library's last error text is printed beside the check's own description, which is why expect
   should directly follow the call it judges. */
static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fit_caller: %s (last error: %s)\n", what, korvex_last_error());
    ++failures;
  }
}

/* A small linear congruential generator and Box-Muller: the program needs
 * reproducible normal numbers and nothing else. */
static uint64_t state = 12345;
/* Advances the shared state modulo 2^64 and keeps the top 53 bits. The added half keeps the result
   above zero, with 2^-54 as the smallest value, so normal() never takes the logarithm of 0. */
static double uniform(void) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return ((double)(state >> 11) + 0.5) * 0x1.0p-53;
}
/* Uses up two uniforms for each normal number and drops the sine partner, so no value is carried
   over between calls. */
static double normal(void) {
  return sqrt(-2.0 * log(uniform())) * cos(6.283185307179586 * uniform());
}

int main(void) {
  static double x1[N], x2[N];
  static const char *src[N];
  int i;
  /* Every third row belongs to the second expert: 134 of 400, a share of 0.335. The sources
     overlap in both experts (0.8 against 0.3 for survey), which keeps the gates finite. */
  for (i = 0; i < N; ++i) {
    const int second_expert = i % 3 == 0;
    x1[i] = (second_expert ? 5.0 : 0.0) + normal();
    x2[i] = (second_expert ? -3.0 : 1.0) + 0.5 * normal();
    src[i] = uniform() < (second_expert ? 0.8 : 0.3) ? "survey" : "register";
  }

  korvex_problem *problem = NULL;
  expect(korvex_problem_create("continuous", &problem) == KORVEX_OK, "problem_create");
  expect(korvex_problem_add_numeric(problem, "x1", N, x1) == KORVEX_OK, "add x1");
  expect(korvex_problem_add_numeric(problem, "x2", N, x2) == KORVEX_OK, "add x2");
  expect(korvex_problem_add_labels(problem, "origin", N, src) == KORVEX_OK, "add origin");
  expect(korvex_problem_set_role(problem, "x1", KORVEX_ROLE_CONTINUOUS) == KORVEX_OK, "role x1");
  expect(korvex_problem_set_role(problem, "x2", KORVEX_ROLE_CONTINUOUS) == KORVEX_OK, "role x2");
  expect(korvex_problem_set_source(problem, "origin", "register") == KORVEX_OK, "source");

  korvex_options *options = NULL;
  expect(korvex_options_create(&options) == KORVEX_OK, "options_create");
  expect(korvex_options_set_int(options, "experts", 2) == KORVEX_OK, "experts");
  expect(korvex_options_set_int(options, "starts", 3) == KORVEX_OK, "starts");
  /* The refused key must leave the options usable, because the same object goes into the estimate
     below. */
  expect(korvex_options_set_int(options, "no_such_key", 1) == KORVEX_USAGE_ERROR, "unknown key");

  korvex_fit *fit = NULL;
  expect(korvex_estimate(problem, options, NULL, NULL, &fit) == KORVEX_OK, "estimate");
  if (fit != NULL) {
    korvex_array w, means;
    double converged = 0.0, loglik = 0.0;
    /* The && matters here: w is uninitialised until the call has succeeded, so its dimensions are
       read only after that. */
    expect(korvex_fit_array(fit, "weights", &w) == KORVEX_OK && w.dim[0] == 2, "weights");
    expect(korvex_fit_array(fit, "means", &means) == KORVEX_OK && means.dim[0] == 2 &&
               means.dim[1] == 2,
           "means");
    expect(korvex_fit_scalar(fit, "converged", &converged) == KORVEX_OK && converged == 1.0,
           "converged");
    expect(korvex_fit_scalar(fit, "loglik", &loglik) == KORVEX_OK && isfinite(loglik), "loglik");
    /* The expert near x1 = 5 holds about a third of the individuals. */
    {
      /* The order of the fitted experts is arbitrary, so the one with the larger x1 mean is looked
         up. The first index runs fastest, which puts the x1 mean of expert k at data[2 * k]. With
         means {0, 1, 5, -3}, data[2] is the larger, far is 1, and w.data[1] is its weight. */
      const int far = means.data[0] > means.data[2] ? 0 : 1;
      /* With about 134 rows of standard deviation 1 the mean has a standard error near 0.09, so
         0.3 leaves room for more than three of them. */
      expect(fabs(means.data[2 * far] - 5.0) < 0.3, "mean of the far expert");
      expect(fabs(w.data[far] - 1.0 / 3.0) < 0.07, "weight of the far expert");
    }

    /* Evaluation on two new rows, the second with an unknown source. */
    {
      korvex_problem *fresh = NULL;
      const double n1[2] = {5.0, 0.0}, n2[2] = {-3.0, 1.0};
      const char *ns[2] = {"survey", NULL};
      korvex_evaluation *ev = NULL;
      korvex_array post;
      expect(korvex_problem_create("continuous", &fresh) == KORVEX_OK, "fresh problem");
      korvex_problem_add_numeric(fresh, "x1", 2, n1);
      korvex_problem_add_numeric(fresh, "x2", 2, n2);
      korvex_problem_add_labels(fresh, "origin", 2, ns);
      expect(korvex_evaluate(fit, fresh, &ev) == KORVEX_OK, "evaluate");
      if (ev != NULL) {
        expect(korvex_evaluation_array(ev, "posteriors", &post) == KORVEX_OK && post.dim[0] == 2,
               "evaluation posteriors");
        /* Two rows by two experts with the row index running fastest: elements 0 and 2 are both
           posteriors of the first new row. */
        expect(fabs(post.data[0] + post.data[2] - 1.0) < 1e-12, "posteriors sum to 1");
      }
      korvex_evaluation_destroy(ev);
      korvex_problem_destroy(fresh);
    }
  }
  korvex_fit_destroy(fit);

  /* A missing value is an input error naming its row and column. */
  {
    korvex_problem *bad = NULL;
    korvex_fit *none = NULL;
    /* Index 9 counts from 0, and the message expected below counts rows from 1, hence row 10. The
       change comes after the last fit or evaluation that involves the first problem. */
    x2[9] = NAN;
    korvex_problem_create("continuous", &bad);
    korvex_problem_add_numeric(bad, "x1", N, x1);
    korvex_problem_add_numeric(bad, "x2", N, x2);
    korvex_problem_add_labels(bad, "origin", N, src);
    korvex_problem_set_role(bad, "x1", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(bad, "x2", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_source(bad, "origin", "register");
    /* Here the options are NULL as well. The call has to fail on the data and leave the fit handle
       as it was, which the check on none confirms. */
    expect(korvex_estimate(bad, NULL, NULL, NULL, &none) == KORVEX_INPUT_ERROR, "bad value");
    expect(strcmp(korvex_last_error(), "row 10, column \"x2\": missing value") == 0,
           "message of the bad value");
    expect(none == NULL, "no fit from bad data");
    korvex_problem_destroy(bad);
  }

  korvex_options_destroy(options);
  korvex_problem_destroy(problem);
  if (failures == 0) printf("fit_caller: engine %s fitted and evaluated\n", korvex_fit_version());
  return failures == 0 ? 0 : 1;
}
