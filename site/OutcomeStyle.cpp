/*
 * Maps an outcome to a standard icon and to a text colour suited to the palette, and measures the
 * contrast between two colours. The colour choice depends only on whether the palette's base is
 * dark; Contrast rests on Luminance and takes no part in that choice.
 */
#include "site/OutcomeStyle.h"

#include <QApplication>
#include <QStyle>
#include <cmath>

namespace site {
namespace {

// Lightness runs from 0 to 255, so #3c3c3c (60) counts as dark and #e0e0e0 (224) as light.
bool Dark(const QPalette& palette) {
    return palette.color(QPalette::Base).lightness() < 128;
}

// Undoes the sRGB curve for each channel before weighting. The weights add up to 1, so black gives
// 0 and white 1.
double Luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

QIcon OutcomeIcon(fleet::Outcome outcome) {
    QStyle* style = QApplication::style();
    switch (outcome) {
        case fleet::Outcome::Pending:
            return {};
        case fleet::Outcome::Success:
            return style->standardIcon(QStyle::SP_DialogApplyButton);
        case fleet::Outcome::Current:
            return style->standardIcon(QStyle::SP_DialogYesButton);
        case fleet::Outcome::Failure:
            return style->standardIcon(QStyle::SP_MessageBoxCritical);
        case fleet::Outcome::Skipped:
            return style->standardIcon(QStyle::SP_MediaSkipForward);
        case fleet::Outcome::Interrupted:
            return style->standardIcon(QStyle::SP_MessageBoxWarning);
        case fleet::Outcome::Planned:
            return style->standardIcon(QStyle::SP_MessageBoxInformation);
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new outcome is not handled.
    return {};
}

QColor OutcomeColor(fleet::Outcome outcome, const QPalette& palette) {
    // Dark shades on a light base, light ones on a dark base: each 4.5:1 or more (readable text
    // at any size) on bases from white to #e0e0e0 and from black to #3c3c3c, where the common
    // light and dark palettes put their table's base.
    const bool dark = Dark(palette);
    switch (outcome) {
        case fleet::Outcome::Success:
            return dark ? QColor(0x81, 0xc9, 0x95) : QColor(0x1b, 0x6e, 0x20);
        case fleet::Outcome::Failure:
            return dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb3, 0x26, 0x1e);
        case fleet::Outcome::Interrupted:
            return dark ? QColor(0xff, 0xcc, 0x80) : QColor(0x8a, 0x51, 0x00);
        case fleet::Outcome::Planned:
            return dark ? QColor(0x8a, 0xb4, 0xf8) : QColor(0x1a, 0x56, 0xb0);
        case fleet::Outcome::Pending:
        case fleet::Outcome::Current:
        case fleet::Outcome::Skipped:
            // An invalid colour, which callers must take as "keep the palette's text colour".
            return {};
    }
    return {};
}

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // The lighter colour goes on top, so the order of arguments does not matter. Black and white
    // give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace site
