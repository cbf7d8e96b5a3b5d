// Two-class confusion matrix, its scores and the report lines printed beside the figure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::evaluation {

// Rows are true labels, columns predicted labels, both over `labels` (every label that occurs
// in either sequence, ascending).
struct ConfusionMatrix {
    std::vector<double> labels;
    std::vector<std::int64_t> counts;  // row-major, labels.size() squared

    std::int64_t at(std::size_t true_index, std::size_t pred_index) const {
        return counts[true_index * labels.size() + pred_index];
    }
};

// Throws std::invalid_argument for sequences of different lengths or labels that are not
// whole numbers.
ConfusionMatrix confusion_matrix(const std::vector<double> &y_true,
                                 const std::vector<double> &y_pred);

// A score whose denominator is zero is 0 and flagged, with the reason users are told.
struct Score {
    double value = 0.0;
    std::string undefined_reason;  // empty when the score is well defined
};

// The counts behind the two-class scores, 1 being the positive label. Throws
// std::invalid_argument when the labels are not two-class with 1 among them (one class alone
// is accepted).
struct BinaryCounts {
    std::int64_t true_pos = 0, false_pos = 0, false_neg = 0, true_neg = 0;
};
BinaryCounts binary_counts(const std::vector<double> &y_true, const std::vector<double> &y_pred);

Score precision(const BinaryCounts &c);
Score recall(const BinaryCounts &c);
Score f1(const BinaryCounts &c);
// Share of items whose prediction equals the truth, any labels; NaN for no items.
Score accuracy(const std::vector<double> &y_true, const std::vector<double> &y_pred);

// Items of `labels` equal to `value`.
std::int64_t count_equal(const std::vector<double> &labels, double value);

// The report lines: "Num. of Obj.: 007", "Num. Pos./ Num. Neg.: 3/4", "Precision: 0.333".
std::string object_count_line(std::size_t items);
std::string balance_line(std::int64_t positives, std::int64_t negatives);
std::string score_line(const char *label, double value);

}  // namespace morvane::evaluation
