// Data held in partitions (on other machines, or as row blocks of one): the
// summary each partition gives of its rows, the coding built from every
// summary, a partition's rows coded and scaled by it, and the sums one pass
// over a partition gives at given parameters.  What is done with the sums
// (the M-step, the stopping rule) is sums_em.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/family.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/pass_rows.hpp"
#include "engine/problem.hpp"

namespace korvex::engine {

// A numeric column's moments over some rows: count n, mean, M2 = sum of
// squared deviations from the mean, extremes, and the largest |value| with
// the text that names its row.
struct ColumnMoments {
  double n = 0.0, mean = 0.0, m2 = 0.0, min = 0.0, max = 0.0, top = 0.0;
  std::string top_where;
};

// What a partition tells about its rows before the fit.  Summaries are added
// in partition order (merge), so the coding depends on that order only.
struct PartitionSummary {
  Family family = Family::continuous;
  ColumnRoles roles;
  std::string origin;
  std::int64_t rows = 0;
  bool source_numeric = false;              // the source column holds numbers
  std::vector<std::string> source_labels;   // distinct, sorted
  std::vector<std::int64_t> source_counts;  // rows of each
  // The numeric columns of summary_columns: moments, N x N sums of
  // products of deviations, and 1 while columns a, b agree on every row.
  std::vector<ColumnMoments> numeric;
  std::vector<double> cross;
  std::vector<std::uint8_t> identical;
  std::vector<std::string> response_labels;  // distinct, sorted (logistic family)
  // Categorical variables (roles.categorical order): the distinct labels
  // seen, sorted, and for each pair a < b the distinct pairs of labels
  // (a's, b's) met in a row, sorted, which tell whether the two variables'
  // codes agree on every row once the labels are coded.
  std::vector<std::vector<std::string>> category_labels;
  std::vector<std::uint8_t> category_numeric;  // 1 while the variable's column holds numbers
  std::vector<std::vector<std::pair<std::string, std::string>>> category_pairs;
  // Case weights: whether the rows carry them, their total W (the rows'
  // number without them), and the numeric columns' weighted means and sums
  // of weighted squared deviations from them, whence the scales.
  bool weighted = false;
  std::string weights_name;  // the weights column
  double weight_total = 0.0;
  std::vector<double> weighted_mean, weighted_m2;
  std::uint64_t checksum = 0;  // of the rows' values, in row order

  // Adds the rows of NEXT (later in partition order) to these.
  void merge(const PartitionSummary &next);
};

// The numeric columns a summary describes: the continuous ones, then the
// expert covariates that are not among them.
[[nodiscard]] std::vector<std::string> summary_columns(const ColumnRoles &roles);

// The summary of the rows of `problem` (its roles set): every value checked
// as build_dataset checks it, naming the row.  Throws InputError.
[[nodiscard]] PartitionSummary summarize_partition(const Problem &problem);

// The coding of a fit over partitions: names, labels, scales, and what the
// start needs of the data as a whole.
struct PartitionCoding {
  Family family = Family::continuous;
  ColumnRoles roles;
  Dataset model;                    // no individuals: the names and labels the rows are coded with
  std::vector<double> scale;        // P divisors of the continuous columns
  std::vector<double> mean;         // P means over all individuals, scaled
  std::vector<std::int32_t> ncats;  // categories of each categorical variable
  std::int64_t nind = 0, nsplit = 0;
  bool weighted = false;      // the rows carry case weights
  double total_weight = 0.0;  // their sum; nind without them
};

// The coding from the summaries of every partition (in partition order),
// with the checks build_dataset makes of whole columns.  Throws InputError.
[[nodiscard]] PartitionCoding make_coding(const std::vector<PartitionSummary> &summaries);

// The coding of individuals already coded and scaled (a fit's own data):
// its family, scales, categories and counts, and MEAN (ncont scaled means);
// no names or labels.
[[nodiscard]] PartitionCoding coding_of(const FitData &data, std::vector<double> mean);

// Throws InputError when a fit of NEXP experts has more free parameters
// than the coding's individuals.
void check_enough_individuals(const PartitionCoding &coding, std::int32_t nexp);
// The coding's numbers of columns and categories as a FitData without
// individuals (what count_free_parameters and gate_width read).
[[nodiscard]] FitData coding_shape(const PartitionCoding &coding);

// What a pass over a partition is asked to compute.
enum class PassKind : std::uint8_t {
  start = 1,   // sums of the M-step from posteriors the caller gives
  e_step = 2,  // E-step at the parameters: log-likelihood and the M-step's sums
  gate = 3,    // the gates' log-likelihood, gradient and information at trial gates
  finish = 4   // what the warnings read, at the parameters of the last E-step
};

// A request: the kind, the iteration it belongs to, and the parameters in
// the scaled units (the whole set for an E-step, the trial gates for a gate
// pass, the shift of the sums for a start).
struct PassRequest {
  PassKind kind = PassKind::start;
  std::int32_t iteration = 0, nexp = 0;
  Params params;
  // nexp x G trial gates of a gate pass; of an E-step, where its gate sums
  // are taken (empty: at the parameters' gates)
  std::vector<double> trial;
  std::vector<double> trial_beta;  // Q x nexp trial expert coefficients (logistic family)
};

// The sums of one pass over some rows, laid out as one array of numbers so
// that adding two is adding arrays, entry by entry, in a fixed order.
//   [0] rows  [1] excluded  [2] log-likelihood (scaled)  [3] sum p ln p
//   W(k)        posterior totals                          K
//   D(m,c,k)    sum_i p_ik (x_im - c_mk) over cell c      P x L x K
//   DD(a,b,k)   sum_i p_ik (x_ia - c_ak)(x_ib - c_bk)    P x P x K
//   CS(k,l,c)   sum of p_ik over the i with x_il = c      K x C x M
//   GL(k)       sum_i p_ik ln g_k(s_i | x_i) at the gates K
//               (the request's trial gates when it has them)
//   GG(j,k)     sum_i p_ik (t_i - q_ik) z_ij              G x K
//   GI(a,b,k)   sum_i p_ik q_ik (1 - q_ik) z_ia z_ib      G x G x K
//   BL, BG, BI  the same for the logistic experts' regressions, target y_i,
//               columns the design (1, covariates), Q of them (only there)
// with c the request's means (the shift that keeps the squares accurate;
// in the location family each row's cell's mean, and L the cells, else L =
// 1),
// t_i = 1 for the second source, q_ik the gate's probability of it and z the
// gate columns.  A gate pass fills only the first and the G entries.  A
// finish pass holds instead
//   [0] rows  [1] excluded  weight(k)  at_one(k)  at_two(k)
// and in `maxima` largest(k), the WarningTerms of its rows; maxima are
// joined by the larger, not added.
struct PassSums {
  PassKind kind = PassKind::start;
  std::int32_t iteration = 0, nexp = 0, ncont = 0, gwidth = 0, ncat = 0, maxcat = 0, ncell = 1,
               nbeta = 0;
  std::vector<double> values;
  std::vector<double> maxima;

  [[nodiscard]] std::size_t moments_at() const { return 4; }
  [[nodiscard]] std::size_t categories_at() const;
  [[nodiscard]] std::size_t gates_at() const;
  [[nodiscard]] std::size_t betas_at() const;
  // Adds NEXT (the next partition's) entry by entry; UsageError when the two
  // come from different requests.
  void add(const PassSums &next);
};

// The number of values and of maxima a pass of KIND gives (NCELL 1 without
// a location variable).
[[nodiscard]] std::size_t pass_sums_width(PassKind kind, std::int32_t nexp, std::int32_t ncont,
                                          std::int32_t ncell, std::int32_t gwidth,
                                          std::int32_t ncat, std::int32_t maxcat,
                                          std::int32_t nbeta);
[[nodiscard]] std::size_t pass_maxima_width(PassKind kind, std::int32_t nexp);

// A partition's rows coded and scaled by the coding, in source order, with
// the posteriors of its last E-step kept for the gate passes that follow it.
class Partition {
 public:
  // Throws InputError for a row the coding cannot code (an unseen source, a
  // missing value) and when EXPECTED (may be null) does not describe these
  // rows: another number of rows or another checksum.
  Partition(const Problem &rows, const PartitionCoding &coding, const PartitionSummary *expected);

  [[nodiscard]] PassSums pass(const PassRequest &request, const double *post, std::int64_t nrow,
                              std::int64_t ncol);
  [[nodiscard]] std::int64_t rows() const { return data_.nind; }

 private:
  Family family_;
  FitData data_;
  std::vector<std::int64_t> order_;  // caller's row (from 0) of each individual
  std::unique_ptr<Model> model_;
  std::vector<double> post_;           // nind x nexp, of iteration post_iteration_
  std::vector<double> weighted_post_;  // post_ times the case weights (weighted rows)
  std::vector<double> codes_;          // nind x ncat: the categorical codes as numbers
  PassScratch scratch_;
  std::int32_t post_iteration_ = -1;
  std::int32_t groups_ = 1;  // cells of the location variable; 1 without one
};

// Bytes of the objects that travel between machines: a header "KVX", the
// object's kind, the format version, then the fields (native byte order,
// which is checked when read).  Reading throws InputError for bytes that are
// not such an object, of a later version, or cut short.
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const PartitionSummary &s);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const PartitionCoding &c);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const PassRequest &r);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const PassSums &s);
[[nodiscard]] PartitionSummary summary_from_bytes(const std::uint8_t *data, std::size_t size);
[[nodiscard]] PartitionCoding coding_from_bytes(const std::uint8_t *data, std::size_t size);
[[nodiscard]] PassRequest request_from_bytes(const std::uint8_t *data, std::size_t size);
[[nodiscard]] PassSums sums_from_bytes(const std::uint8_t *data, std::size_t size);

}  // namespace korvex::engine
