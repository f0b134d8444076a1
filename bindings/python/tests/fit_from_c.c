/* Fits a CSV file through the engine's C API and prints the log-likelihood
 * with 17 significant digits, for the tests that compare front ends.
 *
 *   fit_from_c DATA.csv FAMILY EXPERTS SEED STARTS SOURCE FIRST ROLE=NAME...
 *
 * ROLE is cont, cat, location, response or covariate.  The CSV has a header
 * row and unquoted fields; a column whose every field is a number is passed
 * as numbers, any other as labels. */
#include <korvex/fit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Rows are held as text first, because whether a column is numeric is known only once its last row
   has been seen. Each column is then handed to the problem, the trailing arguments give columns
   their roles, and the source is set before the options and the estimate. Exit status 2 marks a
   malformed command line, and 1 a failed read or engine call. */
enum { MAX_COLUMNS = 64, MAX_LINE = 1 << 16 };

static int fail(const char *what) {
  fprintf(stderr, "fit_from_c: %s: %s\n", what, korvex_last_error());
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 8) {
    fprintf(stderr,
            "usage: fit_from_c DATA FAMILY EXPERTS SEED STARTS SOURCE FIRST ROLE=NAME...\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  static char line[MAX_LINE];
  char *names[MAX_COLUMNS];
  int ncol = 0;
  if (!fgets(line, sizeof line, in)) return 1;
  line[strcspn(line, "\r\n")] = '\0';
  /* strtok cuts up the shared line buffer, which the row loop overwrites, so each name needs its
     own copy. */
  for (char *tok = strtok(line, ","); tok && ncol < MAX_COLUMNS; tok = strtok(NULL, ","))
    names[ncol++] = strdup(tok);

  char **cells = NULL;
  long nrow = 0, cap = 0;
  while (fgets(line, sizeof line, in)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (nrow == cap) {
      cap = cap ? 2 * cap : 1024;
      /* Cells are stored row by row, field j of row i at i * ncol + j, so growing the row capacity
         leaves earlier indices valid. */
      cells = realloc(cells, (size_t)cap * (size_t)ncol * sizeof *cells);
    }
    char *p = line;
    for (int j = 0; j < ncol; ++j) {
      size_t len = strcspn(p, ",");
      cells[nrow * ncol + j] = strndup(p, len);
      /* Steps over the comma if there is one, but stays on the terminator at the end of the line.
         With three columns, "a,,b" gives "a", "" and "b", while "a" gives "a", "" and "". Fields
         beyond ncol are ignored. */
      p += len + (p[len] == ',');
    }
    ++nrow;
  }
  fclose(in);

  korvex_problem *problem = NULL;
  if (korvex_problem_create(argv[2], &problem) != KORVEX_OK) return fail("problem");
  double *numbers = malloc((size_t)nrow * sizeof *numbers);
  const char **labels = malloc((size_t)nrow * sizeof *labels);
  for (int j = 0; j < ncol; ++j) {
    /* Stays 1 for a column without rows, which is then added as numeric. */
    int numeric = 1;
    for (long i = 0; i < nrow; ++i) {
      char *end;
      numbers[i] = strtod(cells[i * ncol + j], &end);
      labels[i] = cells[i * ncol + j];
      /* The first test catches fields with no number, such as an empty one; the second catches
         trailing text, as in "1.5x". One such field turns the whole column into labels. */
      if (end == cells[i * ncol + j] || *end != '\0') numeric = 0;
    }
    korvex_status s = numeric ? korvex_problem_add_numeric(problem, names[j], nrow, numbers)
                              : korvex_problem_add_labels(problem, names[j], nrow, labels);
    if (s != KORVEX_OK) return fail(names[j]);
  }
  for (int a = 8; a < argc; ++a) {
    static const struct {
      const char *key;
      korvex_role role;
    } roles[] = {{"cont", KORVEX_ROLE_CONTINUOUS},
                 {"cat", KORVEX_ROLE_CATEGORICAL},
                 {"location", KORVEX_ROLE_LOCATION},
                 {"response", KORVEX_ROLE_RESPONSE},
                 {"covariate", KORVEX_ROLE_EXPERT_COVARIATE}};
    /* Cutting at the first '=' leaves the role in argv[a] and the column name at eq + 1, so
       "cont=age" becomes "cont" and "age". */
    char *eq = strchr(argv[a], '=');
    if (!eq) return 2;
    *eq = '\0';
    int found = 0;
    for (size_t r = 0; r < sizeof roles / sizeof roles[0]; ++r)
      if (strcmp(argv[a], roles[r].key) == 0) {
        if (korvex_problem_set_role(problem, eq + 1, roles[r].role) != KORVEX_OK)
          return fail(eq + 1);
        found = 1;
      }
    if (!found) return 2;
  }
  if (korvex_problem_set_source(problem, argv[6], argv[7]) != KORVEX_OK) return fail("source");

  korvex_options *options = NULL;
  if (korvex_options_create(&options) != KORVEX_OK ||
      korvex_options_set_int(options, "experts", atoll(argv[3])) != KORVEX_OK ||
      korvex_options_set_int(options, "seed", atoll(argv[4])) != KORVEX_OK ||
      korvex_options_set_int(options, "starts", atoll(argv[5])) != KORVEX_OK)
    return fail("options");
  korvex_fit *fit = NULL;
  if (korvex_estimate(problem, options, NULL, NULL, &fit) != KORVEX_OK) return fail("fit");
  double loglik = 0.0;
  if (korvex_fit_scalar(fit, "loglik", &loglik) != KORVEX_OK) return fail("loglik");
  /* Seventeen significant digits identify a double uniquely, so even a last-bit difference shows
     in the output. */
  printf("%.17g\n", loglik);
  korvex_fit_destroy(fit);
  korvex_options_destroy(options);
  korvex_problem_destroy(problem);
  return 0;
}
