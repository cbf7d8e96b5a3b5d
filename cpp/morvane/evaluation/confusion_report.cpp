// Two-class confusion counts and scores, with the zero-denominator rule of the usual metric library.
#include "morvane/evaluation/confusion_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace morvane::evaluation {

namespace {

// Scores predicted class labels, held as doubles, against the true ones. Both vectors are checked
// for equal length, and the counting functions also gather the distinct labels, refusing values
// that are not whole numbers. binary_counts reduces the pair to four counts with 1 as the positive
// class, and precision, recall and f1 work from those counts alone. Their divisions go through
// ratio, which answers a zero denominator with 0.0 and an explanatory text instead of failing. The
// remaining functions count matches or format report lines.
const char *const kUseZeroDivision = " Use `zero_division` parameter to control this behavior.";

std::string format_label(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

void check_lengths(const std::vector<double> &y_true, const std::vector<double> &y_pred) {
    if (y_true.size() != y_pred.size())
        throw std::invalid_argument(
            "Found input variables with inconsistent numbers of samples: [" +
            std::to_string(y_true.size()) + ", " + std::to_string(y_pred.size()) + "]");
}

std::vector<double> present_labels(const std::vector<double> &y_true,
                                   const std::vector<double> &y_pred) {
    std::vector<double> labels(y_true);
    labels.insert(labels.end(), y_pred.begin(), y_pred.end());
    // Infinity equals its own floor, so it needs the separate finite test. NaN must not reach the
    // sort below either, as it has no place in an ordering.
    for (double v : labels)
        if (!std::isfinite(v) || v != std::floor(v))
            throw std::invalid_argument(
                "Classification metrics can't handle continuous targets");
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

// The reason text is returned only for a zero denominator. The counts become doubles before the
// division, since an integer division would turn 3/4 into 0.
Score ratio(std::int64_t num, std::int64_t den, const std::string &reason_if_zero) {
    if (den == 0) return {0.0, reason_if_zero};
    return {static_cast<double>(num) / static_cast<double>(den), {}};
}

}  // namespace

ConfusionMatrix confusion_matrix(const std::vector<double> &y_true,
                                 const std::vector<double> &y_pred) {
    check_lengths(y_true, y_pred);
    ConfusionMatrix cm;
    cm.labels = present_labels(y_true, y_pred);
    const std::size_t n = cm.labels.size();
    cm.counts.assign(n * n, 0);
    // Labels are sorted, unique and include each value looked up, so the lower bound is the exact
    // position: with labels 0, 1, 3, the value 3 has index 2.
    auto index_of = [&](double v) {
        return static_cast<std::size_t>(
            std::lower_bound(cm.labels.begin(), cm.labels.end(), v) - cm.labels.begin());
    };
    // Rows are true labels and columns predicted ones. True 0, 1, 1 against predicted 0, 1, 0
    // gives counts 1, 0, 1, 1.
    for (std::size_t k = 0; k < y_true.size(); ++k)
        ++cm.counts[index_of(y_true[k]) * n + index_of(y_pred[k])];
    return cm;
}

BinaryCounts binary_counts(const std::vector<double> &y_true, const std::vector<double> &y_pred) {
    check_lengths(y_true, y_pred);
    const std::vector<double> labels = present_labels(y_true, y_pred);
    if (labels.size() > 2)
        throw std::invalid_argument(
            "Target is multiclass but average='binary'. Please choose another average setting, "
            "one of [None, 'micro', 'macro', 'weighted'].");
    // With two labels one must be 1, so 0 and 2 are refused while -1 and 1 pass. A single label is
    // accepted whatever its value; if it is not 1, all items count as true negatives.
    if (labels.size() == 2 && std::find(labels.begin(), labels.end(), 1.0) == labels.end())
        throw std::invalid_argument("pos_label=1 is not a valid label. It should be one of [" +
                                    format_label(labels[0]) + ", " + format_label(labels[1]) +
                                    "]");
    BinaryCounts c;
    for (std::size_t k = 0; k < y_true.size(); ++k) {
        const bool t = y_true[k] == 1.0, p = y_pred[k] == 1.0;
        if (t && p) ++c.true_pos;
        else if (p) ++c.false_pos;
        else if (t) ++c.false_neg;
        else ++c.true_neg;
    }
    return c;
}

Score precision(const BinaryCounts &c) {
    return ratio(c.true_pos, c.true_pos + c.false_pos,
                 std::string("Precision is ill-defined and being set to 0.0 due to no predicted "
                             "samples.") + kUseZeroDivision);
}

Score recall(const BinaryCounts &c) {
    return ratio(c.true_pos, c.true_pos + c.false_neg,
                 std::string("Recall is ill-defined and being set to 0.0 due to no true "
                             "samples.") + kUseZeroDivision);
}

// With 3 true positives, 1 false positive and 2 false negatives this is 6/9, or 0.667. The reason
// is set only when all three counts are zero, as when both vectors hold nothing but 0.
Score f1(const BinaryCounts &c) {
    // 2PR / (P + R) written over the counts, so an undefined precision or recall alone still
    // gives a defined F1 of 0.
    return ratio(2 * c.true_pos, 2 * c.true_pos + c.false_pos + c.false_neg,
                 std::string("F-score is ill-defined and being set to 0.0 due to no true nor "
                             "predicted samples.") + kUseZeroDivision);
}

// Compares values directly without the label check, so fractional values are accepted here and a
// NaN never counts as a match.
Score accuracy(const std::vector<double> &y_true, const std::vector<double> &y_pred) {
    check_lengths(y_true, y_pred);
    std::int64_t same = 0;
    for (std::size_t k = 0; k < y_true.size(); ++k) same += y_true[k] == y_pred[k];
    // The mean over no items is not a number, as in the array library.
    if (y_true.empty()) return {std::nan(""), {}};
    return ratio(same, static_cast<std::int64_t>(y_true.size()), {});
}

std::int64_t count_equal(const std::vector<double> &labels, double value) {
    return std::count(labels.begin(), labels.end(), value);
}

std::string object_count_line(std::size_t items) {
    char buf[64];
    // The precision pads with zeros to three digits without cutting longer numbers: 7 prints as
    // 007, 1234 as 1234.
    std::snprintf(buf, sizeof buf, "Num. of Obj.: %.3zu", items);
    return buf;
}

std::string balance_line(std::int64_t positives, std::int64_t negatives) {
    return "Num. Pos./ Num. Neg.: " + std::to_string(positives) + "/" + std::to_string(negatives);
}

std::string score_line(const char *label, double value) {
    char buf[96];
    // A label too long for the buffer is cut, and the value with it, rather than overrunning it.
    std::snprintf(buf, sizeof buf, "%s: %.3f", label, value);
    return buf;
}

}  // namespace morvane::evaluation
