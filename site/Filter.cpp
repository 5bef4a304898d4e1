#include "site/Filter.h"

#include <QRegularExpression>

#include "site/CameraModel.h"

namespace site {
namespace {

int ColumnByName(const QString& name) {
    for (int c = 0; c < kColumnCount; ++c) {
        if (name.compare(ColumnKey(c), Qt::CaseInsensitive) == 0) return c;
    }
    return -1;
}

}  // namespace

Filter::Filter(const QString& text) {
    static const QRegularExpression kCondition(
        R"(^\s*([A-Za-z]+)\s*(!=|!~|<=|>=|=|~|<|>)\s*(.*?)\s*$)");
    for (const QString& part : text.split(';')) {
        if (part.trimmed().isEmpty()) continue;
        const QRegularExpressionMatch m = kCondition.match(part);
        const int column = m.hasMatch() ? ColumnByName(m.captured(1)) : -1;
        Condition c;
        if (column < 0) {
            c.Value = part.trimmed();
        } else if (const QString op = m.captured(2); op.startsWith('<') || op.startsWith('>')) {
            if (column != kVersion) {
                error_ = "Only the version column compares with " + op + ": " +
                         CellText(part.trimmed().toStdString());
                return;
            }
            std::string why;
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

bool Filter::Accepts(const QStringList& cells) const {
    if (!error_.isEmpty()) return false;
    for (const Condition& c : conditions_) {
        bool holds = false;
        if (c.Test == Condition::Op::Anywhere) {
            for (const QString& cell : cells)
                holds = holds || cell.contains(c.Value, Qt::CaseInsensitive);
        } else {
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
                case Condition::Op::Anywhere:
                    break;
            }
        }
        if (!holds) return false;
    }
    return true;
}

}  // namespace site
