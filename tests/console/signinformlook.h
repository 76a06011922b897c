#pragma once

// The network page's sign-in form as a person sees it on a photograph: the choice between
// "Вход" and "Регистрация" is one control of equal segments whose chosen end keeps the
// control's outline and rounding, and the password field is drawn like the name field
// above it, its eye button inside it.

#include "accessiblescreen.h"

#include <QImage>
#include <QPoint>
#include <QString>
#include <cstdlib>
#include <gtest/gtest.h>

namespace tessary::test {

inline int colourDistance(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The segments and fields of the form, read from the tree and judged on `picture`, whose
// top-left corner is `origin` on the screen. `registering` names the chosen segment.
inline void expectSignInFormLooksWhole(AccessibleScreen &screen, const QImage &picture, QPoint origin, bool registering,
                                       const QString &where)
{
    SCOPED_TRACE(where.toStdString());
    const ScreenNode signIn = screen.find(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Вход")));
    const ScreenNode signUp = screen.find(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Регистрация")));
    ASSERT_TRUE(signIn && signUp);
    // One control: side by side, equally wide and tall.
    EXPECT_LE(std::abs(signIn.rect.width() - signUp.rect.width()), 1) << signIn.rect.width() << " and " << signUp.rect.width();
    EXPECT_EQ(signIn.rect.top(), signUp.rect.top());
    EXPECT_EQ(signIn.rect.height(), signUp.rect.height());
    EXPECT_LE(std::abs(signUp.rect.left() - signIn.rect.right() - 1), 1);

    // The chosen segment's fill stops inside the outline and the rounded end: its outer
    // corner shows the page around the control, its top edge the outline.
    const ScreenNode &chosen = registering ? signUp : signIn;
    const QRect control = signIn.rect.united(signUp.rect).translated(-origin);
    const QRect segment = chosen.rect.translated(-origin);
    ASSERT_TRUE(picture.rect().contains(control.adjusted(-4, 0, 0, 0))) << "the choice is in the photograph";
    const int middle = segment.center().y();
    const QRgb page = picture.pixel(control.left() - 3, middle);
    // Away from the label, a fifth of the way in from the segment's outer end.
    const int fillX = registering ? segment.right() - segment.width() / 5 : segment.left() + segment.width() / 5;
    const QRgb fill = picture.pixel(fillX, middle);
    const QRgb corner = picture.pixel(registering ? segment.right() - 1 : segment.left() + 1, segment.top() + 1);
    const QRgb edge = picture.pixel(fillX, segment.top());
    EXPECT_GT(colourDistance(fill, page), 24) << "the chosen segment is filled";
    EXPECT_LT(colourDistance(corner, page), 12) << "the chosen segment's corner is rounded off, not filled";
    EXPECT_GT(colourDistance(edge, fill), 36) << "the outline runs over the chosen segment";
    const ScreenNode other = registering ? signIn : signUp;
    const QRect unchosen = other.rect.translated(-origin);
    EXPECT_LT(colourDistance(picture.pixel(registering ? unchosen.left() + unchosen.width() / 5 : unchosen.right() - unchosen.width() / 5,
                                           middle),
                             page),
              12)
        << "the other segment is not filled";

    // The password field stands where the name field does and is as big: the same type
    // and the same underline; its eye button lies inside it.
    const ScreenNode name = screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Имя аккаунта")));
    ScreenNode password = screen.look(ScreenQuery::of(QStringLiteral("password text"), QStringLiteral("Пароль")));
    if (!password)
        password = screen.find(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Пароль")));
    ASSERT_TRUE(name && password);
    EXPECT_EQ(password.rect.left(), name.rect.left());
    EXPECT_EQ(password.rect.width(), name.rect.width());
    EXPECT_EQ(password.rect.height(), name.rect.height());
    ScreenNode eye = screen.look(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Показать пароль")));
    if (!eye)
        eye = screen.find(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Скрыть пароль")));
    ASSERT_TRUE(eye);
    EXPECT_TRUE(password.rect.contains(eye.rect.center())) << "the eye button belongs to its field";
}

} // namespace tessary::test
