/*
 * Parses the filter box's text into conditions once, then tests rows against them. The constructor
 * splits the text at semicolons and turns each part into a condition, or stops at the first part
 * it cannot read and keeps the reason. Accepts looks at that reason before the conditions, so
 * those parsed ahead of the bad part have no effect. The helpers look up column names and word the
 * error for an unknown one.
 */
#include "site/Filter.h"

#include <QRegularExpression>
#include <algorithm>
#include <vector>

#include "site/CameraModel.h"

namespace site {
namespace {

// Gives the column's index, or -1 when no key equals the name.
int ColumnByName(const QString& name) {
    for (int c = 0; c < kColumnCount; ++c) {
        if (name.compare(ColumnKey(c), Qt::CaseInsensitive) == 0) return c;
    }
    return -1;
}

// Edits (insert, delete, replace, swap of neighbours) between a and b, case ignored.
int Distance(const QString& a, const QString& b) {
    const QString x = a.toLower();
    const QString y = b.toLower();
    // d[i][j] is the cost of turning the first i characters of x into the first j of y. The extra
    // row and column stand for the empty prefix, reached by deleting or inserting everything.
    std::vector<std::vector<int>> d(static_cast<size_t>(x.size() + 1),
                                    std::vector<int>(static_cast<size_t>(y.size() + 1)));
    for (qsizetype i = 0; i <= x.size(); ++i) d[i][0] = static_cast<int>(i);
    for (qsizetype j = 0; j <= y.size(); ++j) d[0][j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        for (qsizetype j = 1; j <= y.size(); ++j) {
            int best = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                 d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            // Two neighbours swapped cost one edit instead of two replacements: "versoin" is 1
            // away from "version".
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                best = std::min(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    }
    return d[x.size()][y.size()];
}

QString ColumnList() {
    QStringList names;
    for (int c = 0; c < kColumnCount; ++c) names << ColumnKey(c);
    return names.join(", ");
}

QString UnknownColumn(const QString& name) {
    QString text = "Unknown column \"" + name + "\"";
    // A typo of a column: its name, when one is clearly nearest.
    int best = -1;
    // Starting at 3 names only a column within two edits; on a tie the strict comparison keeps the
    // earlier column.
    int distance = 3;
    for (int c = 0; c < kColumnCount; ++c) {
        const int d = Distance(name, ColumnKey(c));
        if (d < distance) {
            distance = d;
            best = c;
        }
    }
    // The edits must be fewer than the letters typed: "wav" suggests "wave" at distance 1, but
    // "wa" at distance 2 suggests nothing.
    if (best >= 0 && distance < name.size()) text += " (did you mean \"" + ColumnKey(best) + "\"?)";
    return text + "; columns: " + ColumnList();
}

}  // namespace

Filter::Filter(const QString& text) {
    // A word and a run of operator characters make a condition; the word must be a column and
    // the run an operator, or the text is refused rather than searched for as it stands (which
    // would match nothing and look like an empty site).
    static const QRegularExpression kCondition(R"(^\s*([A-Za-z_]+)\s*([=!<>~]+)\s*(.*?)\s*$)");
    // The pattern takes the whole run of operator characters, so "==" arrives as one piece and is
    // refused here, not read as "=" with the value "=1".
    static const QStringList kOperators = {"=", "!=", "~", "!~", "<", "<=", ">", ">="};
    // Splitting comes before matching, so a value cannot hold a semicolon. Blank parts are
    // skipped: "stage = done;" gives one condition, and blank text gives none.
    for (const QString& part : text.split(';')) {
        if (part.trimmed().isEmpty()) continue;
        const QRegularExpressionMatch m = kCondition.match(part);
        // -1 means either plain text or an unknown word. The check below returns for the unknown
        // word, so later a negative column means plain text alone.
        const int column = m.hasMatch() ? ColumnByName(m.captured(1)) : -1;
        Condition c;
        if (m.hasMatch() && column < 0) {
            error_ = UnknownColumn(m.captured(1));
            return;
        }
        if (m.hasMatch() && !kOperators.contains(m.captured(2))) {
            error_ = "Unknown operator \"" + m.captured(2) + "\" in " +
                     CellText(part.trimmed().toStdString()) +
                     "; operators: = (equal), != (not equal), ~ (contains), !~ (does not "
                     "contain), and for the version <, <=, >, >=";
            return;
        }
        if (column < 0) {
            // Test and Column keep their defaults, Anywhere and -1.
            c.Value = part.trimmed();
        } else if (const QString op = m.captured(2); op.startsWith('<') || op.startsWith('>')) {
            if (column != kVersion) {
                error_ = "Only the version column compares with " + op + ": " +
                         CellText(part.trimmed().toStdString());
                return;
            }
            std::string why;
            // Puts operator and value back together for the range parser: "version<1.0.7" gives "<
            // 1.0.7". Parsing here refuses a bad bound once, before any row is tested.
            const std::string bound = (op + " " + m.captured(3)).toStdString();
            if (!camera::ParseVersionRange(bound, c.Range, why)) {
                error_ = "Not a version condition: " + CellText(part.trimmed().toStdString()) +
                         " (" + QString::fromStdString(why) + ")";
                return;
            }
            c.Test = Condition::Op::Ordered;
            c.Column = column;
            c.Value = m.captured(3);
        } else {
            // Only the four unordered operators get this far, so the last case can be "!~" alone.
            // The value may be empty: "outcome =" holds for rows without an outcome.
            c.Test = op == "="    ? Condition::Op::Equal
                     : op == "!=" ? Condition::Op::NotEqual
                     : op == "~"  ? Condition::Op::Contains
                                  : Condition::Op::NotContains;
            c.Column = column;
            c.Value = m.captured(3);
        }
        conditions_.push_back(c);
    }
}

// Every condition must hold, so a filter with none accepts every row.
bool Filter::Accepts(const QStringList& cells) const {
    if (!error_.isEmpty()) return false;
    for (const Condition& c : conditions_) {
        bool holds = false;
        if (c.Test == Condition::Op::Anywhere) {
            for (const QString& cell : cells)
                holds = holds || cell.contains(c.Value, Qt::CaseInsensitive);
        } else {
            // A column beyond the cells given counts as empty text.
            const QString cell = c.Column < cells.size() ? cells[c.Column] : QString();
            switch (c.Test) {
                case Condition::Op::Equal:
                    holds = cell.compare(c.Value, Qt::CaseInsensitive) == 0;
                    break;
                case Condition::Op::NotEqual:
                    holds = cell.compare(c.Value, Qt::CaseInsensitive) != 0;
                    break;
                case Condition::Op::Contains:
                    holds = cell.contains(c.Value, Qt::CaseInsensitive);
                    break;
                case Condition::Op::NotContains:
                    holds = !cell.contains(c.Value, Qt::CaseInsensitive);
                    break;
                case Condition::Op::Ordered:
                    holds = camera::InRange(cell.toStdString(), c.Range);
                    break;
                // Handled before the switch; listed so that it covers every Op.
                case Condition::Op::Anywhere:
                    break;
            }
        }
        if (!holds) return false;
    }
    return true;
}

}  // namespace site
