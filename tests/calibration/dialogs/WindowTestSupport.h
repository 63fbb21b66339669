// Helpers of the window tests: the controls of a real dialog view, clicks and typing as an
// operator does them, and where the screenshots go.
#pragma once

#include "QtDialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace windowtest {

namespace ui = com_kelmo::calibration::ui;

inline void application() { ASSERT_NE(QApplication::instance(), nullptr); }

template <typename W>
W* control(ui::DialogView& view, int id) {
    return qobject_cast<W*>(ui::controlOf(view, id));
}

inline void click(ui::DialogView& view, int id) {
    auto* b = control<QPushButton>(view, id);
    ASSERT_NE(b, nullptr) << id;
    ASSERT_TRUE(b->isEnabled()) << id;
    ASSERT_TRUE(b->isVisible()) << id;
    QTest::mouseClick(b, Qt::LeftButton);
}

inline void typeInto(ui::DialogView& view, int id, const QString& text) {
    auto* e = control<QLineEdit>(view, id);
    ASSERT_NE(e, nullptr);
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, text);
}

inline std::string artefact(const std::string& name) { return std::string(ARTEFACT_DIR) + "/" + name; }

}  // namespace windowtest
