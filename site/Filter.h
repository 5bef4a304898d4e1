#pragma once
// The filter box's language, small enough to type on site:
//   version != 2.0.0        a column compared with a value: = (equal), != (not equal),
//   outcome = failure       ~ (contains), !~ (does not contain); case is ignored
//   version < 1.0.7         the version column also by version order: <, <=, >, >=
//                           (1.0.10 after 1.0.6; a camera without a numbered version never holds)
//   model ~ P33; stage = done    conditions joined by ';' must all hold
//   10.0.4                  text that starts with no WORD OP: the text in any column
//   versoin = 1.0.7         refused: no such column (the nearest named); so is "version == 1"
// Column names: address, interface, model, product, version, stage, progress, outcome, package,
// wave, message.
#include <QString>
#include <QStringList>
#include <vector>

#include "camera/Version.h"

namespace site {

struct Condition {
    enum class Op { Equal, NotEqual, Contains, NotContains, Anywhere, Ordered };
    Op Test = Op::Anywhere;
    int Column = -1;  // a Column of CameraModel; -1 with Anywhere
    QString Value;
    camera::VersionRange Range;  // with Ordered
};

class Filter {
  public:
    Filter() = default;
    explicit Filter(const QString& text);
    bool Empty() const { return conditions_.empty() && error_.isEmpty(); }
    // Why the text is no filter (a column or operator that does not exist, naming the column
    // nearest to a typo and every known one; an order on a column other than the version; a
    // value that is no version); empty when it is one. A refused filter accepts no row, so that
    // no command falls on cameras it was meant to leave out.
    const QString& Error() const { return error_; }
    // cells holds the row's text by column.
    bool Accepts(const QStringList& cells) const;
    const std::vector<Condition>& Conditions() const { return conditions_; }

  private:
    std::vector<Condition> conditions_;
    QString error_;
};

}  // namespace site
