#pragma once

#include "common/json.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class TessaryController;

// The "Вопрос от Codex" dialog of one question request: one answer field per question,
// filled by typing or by an option button, and the answer the agent receives, made from
// every field as it stands (untrimmed, empty ones too).
class QuestionAnswers : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the conversation column for a question request")
    // Each {"id", "question", "options": [{"label", "text"}] or null}.
    Q_PROPERTY(QVariantList questions READ questions CONSTANT)
    Q_PROPERTY(QStringList answers READ answers NOTIFY answersChanged)
    Q_PROPERTY(QString title READ title CONSTANT)

public:
    QuestionAnswers(TessaryController *controller, Json request, QObject *parent = nullptr);

    QVariantList questions() const;
    QStringList answers() const { return _answers; }
    static QString title() { return QStringLiteral("Вопрос от Codex"); }
    const Json &request() const { return _request; }

    Q_INVOKABLE void setAnswer(int question, const QString &text);
    // An option button: its label replaces whatever the field held.
    Q_INVOKABLE void chooseOption(int question, int option);
    // {"answers": {<question id>: {"answers": [<field text>]}, …}}
    Json answerMap() const;
    // "Ответить": hands the answer to the controller, which drops the request.
    // Throws when the controller refuses the answer.
    void submit();

Q_SIGNALS:
    void answersChanged();
    void finished();

private:
    TessaryController *_controller;
    Json _request;
    Json _questions = Json::array();
    QStringList _ids;
    QStringList _answers;
};

} // namespace tessary
