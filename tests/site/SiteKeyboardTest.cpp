// tarnwick-site by keyboard alone, offscreen: Tab goes through every input of the window and of
// each of its dialogs in reading order and comes back to the first, each input has a name a
// screen reader can say (and a description where the name leaves out what the control shows), no
// two controls of one window share a mnemonic, and every menu command has a key.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "site/SiteWindow.h"
#include "site/UpdateDialog.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace {

using Check = std::function<void(QWidget& top)>;

std::string Text(const QString& text) {
    return text.toStdString();
}

// The control a focused widget belongs to: a spin box for its text field, and so on. (A button
// box hands its focus on to a button, but takes none itself.)
QWidget* ControlOf(QWidget* widget) {
    while (widget != nullptr && widget->parentWidget() != nullptr &&
           widget->parentWidget()->focusProxy() == widget &&
           (widget->parentWidget()->focusPolicy() & Qt::TabFocus))
        widget = widget->parentWidget();
    return widget;
}

// What a screen reader calls the control: its accessible name, else the label that labels it.
QString NameOf(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible == nullptr) return {};
    QString name = accessible->text(QAccessible::Name).trimmed();
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
        if (name.isEmpty()) name = label->text(QAccessible::Name).trimmed();
    }
    return name;
}

// What the control shows of itself: its text, or its label's.
QString ShownText(QWidget* control, QWidget& top) {
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    for (QLabel* label : top.findChildren<QLabel*>()) {
        if (label->buddy() == control) return label->text();
    }
    return {};
}

QStringList Words(const QString& text) {
    return QString(text).remove('&').toLower().split(QRegularExpression("\\W+"),
                                                     Qt::SkipEmptyParts);
}

// Every word the control shows is said: in its name, its label's, or its description.
bool SaysWhatItShows(QWidget* control, QWidget& top) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    if (accessible == nullptr) return false;
    QStringList said = Words(accessible->text(QAccessible::Name)) +
                       Words(accessible->text(QAccessible::Description));
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label))
        said += Words(label->text(QAccessible::Name));
    const QStringList shown = Words(ShownText(control, top));
    return std::all_of(shown.begin(), shown.end(),
                       [&](const QString& word) { return said.contains(word); });
}

std::string Describe(QWidget* widget) {
    return std::string(widget->metaObject()->className()) + " '" + Text(NameOf(widget)) + "'";
}

// The controls a user can reach with Tab: shown, enabled, taking focus by Tab, not a part of
// another control.
std::vector<QWidget*> Inputs(QWidget& top) {
    std::vector<QWidget*> inputs;
    for (QWidget* w : top.findChildren<QWidget*>()) {
        if (w->window() != &top || !w->isVisibleTo(&top) || !w->isEnabled() ||
            !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy() != nullptr)
            continue;
        QWidget* control = ControlOf(w);
        if (std::find(inputs.begin(), inputs.end(), control) == inputs.end())
            inputs.push_back(control);
    }
    return inputs;
}

QRect Place(QWidget* widget, QWidget& top) {
    return QRect(widget->mapTo(&top, QPoint(0, 0)), widget->size());
}

// The input at the top left, where reading starts.
QWidget* FirstInput(const std::vector<QWidget*>& inputs, QWidget& top) {
    return *std::min_element(inputs.begin(), inputs.end(), [&](QWidget* a, QWidget* b) {
        const QRect pa = Place(a, top);
        const QRect pb = Place(b, top);
        return std::pair(pa.top(), pa.left()) < std::pair(pb.top(), pb.left());
    });
}

// True when b comes before a in reading order: wholly above it, or on its line and to its left.
bool ReadsBefore(const QRect& b, const QRect& a) {
    if (b.bottom() < a.top()) return true;
    const bool sameLine = b.top() <= a.bottom() && a.top() <= b.bottom();
    return sameLine && b.right() < a.left();
}

// Presses Tab from the first input on until the focus comes back to it; every input passed on
// the way, in reading order, each named.
void CheckTabOrder(QWidget& top) {
    const std::vector<QWidget*> inputs = Inputs(top);
    ASSERT_FALSE(inputs.empty());
    QWidget* first = FirstInput(inputs, top);
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testsupport::ProcessEventsUntil(
        [&] { return ControlOf(QApplication::focusWidget()) == first; }, 5000))
        << "cannot focus " << Describe(first);
    std::vector<QWidget*> visited = {first};
    const auto order = [&] {
        std::string text;
        for (QWidget* w : visited) text += "\n  " + Describe(w);
        return text;
    };
    // Each input once, and a few more presses to see a loop that leaves some out.
    for (size_t press = 0; press < inputs.size() + 3; ++press) {
        // With its text, as a keyboard sends it: a text field that takes it types a tab.
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        QWidget* now = ControlOf(QApplication::focusWidget());
        ASSERT_NE(nullptr, now);
        ASSERT_NE(visited.back(), now)
            << "Tab stays in " << Describe(now) << "; it went:" << order();
        if (now == first) break;
        visited.push_back(now);
    }
    ASSERT_EQ(first, ControlOf(QApplication::focusWidget()))
        << "Tab does not come back to the first input; it went:" << order();
    const std::set<QWidget*> passed(visited.begin(), visited.end());
    EXPECT_EQ(passed.size(), visited.size()) << "an input is passed twice:" << order();
    for (QWidget* input : inputs)
        EXPECT_TRUE(passed.count(input)) << Describe(input) << " is not reached by Tab:" << order();
    for (QWidget* w : visited) {
        EXPECT_FALSE(NameOf(w).isEmpty()) << Describe(w) << " has no name";
        EXPECT_TRUE(SaysWhatItShows(w, top))
            << Describe(w) << " shows '" << Text(ShownText(w, top))
            << "' but neither its name, its label nor its description says so";
    }
    for (size_t i = 1; i < visited.size(); ++i) {
        EXPECT_FALSE(ReadsBefore(Place(visited[i], top), Place(visited[i - 1], top)))
            << Describe(visited[i]) << " comes after " << Describe(visited[i - 1])
            << " but stands before it:" << order();
    }
}

// Alt+letter reaches one control only: no letter twice among the buttons, the labels with a
// buddy and the menu bar of one window.
void CheckMnemonics(QWidget& top) {
    QMap<QChar, QString> taken;
    const auto take = [&](const QString& text) {
        const QKeySequence key = QKeySequence::mnemonic(text);
        if (key.isEmpty()) return;
        const QChar letter = QChar(key[0].key()).toLower();
        EXPECT_FALSE(taken.contains(letter))
            << "Alt+" << Text(QString(letter)) << ": '" << Text(taken.value(letter)) << "' and '"
            << Text(text) << "'";
        taken.insert(letter, text);
    };
    for (QWidget* w : top.findChildren<QWidget*>()) {
        if (w->window() != &top || !w->isVisibleTo(&top)) continue;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) take(button->text());
        if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && label->buddy() != nullptr)
            take(label->text());
        if (auto* group = qobject_cast<QGroupBox*>(w); group != nullptr && group->isCheckable())
            take(group->title());
        if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            for (QAction* a : bar->actions()) take(a->text());
        }
    }
}

// Each command of a menu has a key of its own (its mnemonic, unique in the menu, or a
// shortcut).
void CheckMenus(QWidget& top) {
    for (QMenu* menu : top.findChildren<QMenu*>()) {
        SCOPED_TRACE(Text(menu->title()));
        QMap<QChar, QString> taken;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            const QKeySequence mnemonic = QKeySequence::mnemonic(action->text());
            EXPECT_FALSE(mnemonic.isEmpty() && action->shortcut().isEmpty())
                << "no mnemonic or shortcut for '" << Text(action->text()) << "'";
            if (mnemonic.isEmpty()) continue;
            const QChar letter = QChar(mnemonic[0].key()).toLower();
            EXPECT_FALSE(taken.contains(letter))
                << "'" << Text(taken.value(letter)) << "' and '" << Text(action->text()) << "'";
            taken.insert(letter, action->text());
        }
    }
}

class SiteKeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        window_ = std::make_unique<site::SiteWindow>(std::make_unique<QSettings>(
            QString::fromStdString(dir_.File("site.conf")), QSettings::IniFormat));
    }

    static void Activate(QWidget& top) {
        top.show();
        top.activateWindow();
        ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return top.isActiveWindow(); }, 5000));
    }

    // check on the window, on each dialog its commands open, and on the update dialog with a
    // catalog chosen (other fields enabled).
    void OnEveryWindow(const Check& check) {
        {
            SCOPED_TRACE("the window");
            // With rows: a table can hold Tab only once it has cells.
            window_->AddText("10.0.0.1\n10.0.0.2\n");
            Activate(*window_);
            check(*window_);
        }
        const struct {
            const char* Name;
            void (site::SiteWindow::*Open)();
        } commands[] = {{"Add", &site::SiteWindow::ShowAdd},
                        {"Update", &site::SiteWindow::ShowUpdate},
                        {"Plan", &site::SiteWindow::ShowPlan}};
        for (const auto& command : commands) {
            SCOPED_TRACE(command.Name);
            bool seen = false;
            QTimer inspect;
            inspect.setSingleShot(true);
            QObject::connect(&inspect, &QTimer::timeout, [&] {
                auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (dialog == nullptr) return;
                seen = true;
                Activate(*dialog);
                check(*dialog);
                dialog->reject();
            });
            inspect.start(0);
            (window_.get()->*command.Open)();
            EXPECT_TRUE(seen) << "no dialog opened";
        }
        QSettings settings(QString::fromStdString(dir_.File("catalog.conf")), QSettings::IniFormat);
        site::UpdateChoices catalog;
        catalog.UseCatalog = true;
        site::SaveChoices(settings, catalog);
        site::UpdateDialog dialog(settings, 2);
        SCOPED_TRACE("Update with a catalog");
        Activate(dialog);
        check(dialog);
    }

    testsupport::TempDir dir_{"tarnwick-site-keyboard"};
    std::unique_ptr<site::SiteWindow> window_;
};

TEST_F(SiteKeyboardTest, TabReachesEveryInputInReadingOrderAndComesBack) {
    OnEveryWindow(CheckTabOrder);
}

TEST_F(SiteKeyboardTest, NoMnemonicIsTakenTwiceAndEveryMenuCommandHasAKey) {
    OnEveryWindow([](QWidget& top) {
        CheckMnemonics(top);
        CheckMenus(top);
    });
}

}  // namespace
