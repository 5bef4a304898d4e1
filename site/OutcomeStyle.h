#pragma once
// How an outcome looks in the site window: a standard icon and a text colour beside its word,
// never the colour alone. The colours keep their contrast on the palette's base, light or dark.
#include <QColor>
#include <QIcon>
#include <QPalette>

#include "workers/Record.h"

namespace site {

// Null for Pending (nothing to show yet).
QIcon OutcomeIcon(fleet::Outcome outcome);
// The text colour of the outcome on palette's base; invalid where the palette's own text colour
// serves (pending, current, skipped: nothing to draw the eye to).
QColor OutcomeColor(fleet::Outcome outcome, const QPalette& palette);
// The WCAG contrast ratio of two colours (1 to 21).
double Contrast(const QColor& a, const QColor& b);

}  // namespace site
