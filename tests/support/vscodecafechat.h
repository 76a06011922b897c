/*
 * Builds JSON test data in memory: one function wraps a payload as a journal record, the other
 * generates a thread whose turns each pair a user message with a final agent answer. The thread
 * only carries the journal's path; no file is read or written here.
 */
#pragma once

// The VS Code chat the history screens are tried with: "Сайт кафе", 60 finished turns of a
// task and its answer (messages 1 to 120), as the agent's thread record gives it, and the
// lines of a session journal.

#include "common/json.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace tessary::test {

inline QByteArray sessionJournalLine(const char *type, const Json &payload)
{
    // dump() without an indent escapes line breaks inside strings, so each record stays on one
    // line.
    return QByteArray::fromStdString(
               Json{{"timestamp", "2026-12-14T13:06:04.000Z"}, {"type", type}, {"payload", payload}}.dump())
           + '\n';
}

inline Json cafeChatThread(const QString &folder, const QString &journal, int turns = 60)
{
    static const char *asks[] = {"поправь шапку сайта", "добавь фото витрины", "проверь ссылки в меню",
                                 "сделай форму заказа торта"};
    static const char *answers[] = {"Шапка исправлена, логотип теперь по центру.",
                                    "Фото добавлены в раздел «Витрина».", "Все ссылки меню открываются.",
                                    "Форма заказа готова и отправляет письмо."};
    // The number keeps messages distinct, since the texts repeat every four turns: turns 1 and 5
    // both use entry 1.
    const auto text = [](int number, const char *what) {
        return QStringLiteral("Сообщение %1: %2").arg(number).arg(QString::fromUtf8(what)).toStdString();
    };
    Json list = Json::array();
    for (int turn = 0; turn < turns; ++turn) {
        // A turn takes two numbers, the odd one for the ask: turn 0 gives 1 and 2, turn 59 gives
        // 119 and 120.
        const int number = 2 * turn + 1;
        const std::string index = std::to_string(turn);
        Json items = Json::array();
        items.push_back(Json{{"type", "userMessage"},
                             {"id", "u" + index},
                             {"content", Json::array({Json{{"type", "text"}, {"text", text(number, asks[turn % 4])}}})}});
        items.push_back(Json{{"type", "agentMessage"},
                             {"id", "a" + index},
                             {"text", text(number + 1, answers[turn % 4])},
                             {"phase", "final_answer"}});
        list.push_back(Json{{"id", "turn-" + index}, {"status", "completed"}, {"items", items}});
    }
    return Json{{"id", "vs-cafe"},       {"cwd", folder.toStdString()}, {"status", Json{{"type", "notLoaded"}}},
                {"path", journal.toStdString()}, {"name", "Сайт кафе"}, {"preview", nullptr},
                {"turns", list}};
}

} // namespace tessary::test
