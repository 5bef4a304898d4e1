#pragma once
// The filter box's language, small enough to type on site:
//   version != 2.0.0        a column compared with a value: = (equal), != (not equal),
//   outcome = failure       ~ (contains), !~ (does not contain); case is ignored
//   model ~ P33; stage = done    conditions joined by ';' must all hold
//   10.0.4                  anything else: the text in any column
// Column names: address, interface, model, product, version, stage, outcome, message.
#include <QString>
#include <QStringList>
#include <vector>

namespace site {

struct Condition {
    enum class Op { Equal, NotEqual, Contains, NotContains, Anywhere };
    Op Test = Op::Anywhere;
    int Column = -1;  // a Column of CameraModel; -1 with Anywhere
    QString Value;
};

class Filter {
  public:
    Filter() = default;
    explicit Filter(const QString& text);
    bool Empty() const { return conditions_.empty(); }
    // cells holds the row's text by column.
    bool Accepts(const QStringList& cells) const;
    const std::vector<Condition>& Conditions() const { return conditions_; }

  private:
    std::vector<Condition> conditions_;
};

}  // namespace site
