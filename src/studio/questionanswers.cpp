/*
 * Reads a request's questions once, into ids and answer texts kept in the same order, so one index
 * means the same question everywhere. Typing and option buttons both end in `setAnswer`, and
 * `submit` sends whatever the fields hold then. Parts of the request that are missing or of
 * another shape become empty texts or no questions at all.
 */
#include "studio/questionanswers.h"

#include "agent/tessarycontroller.h"

namespace tessary {

namespace {

// A question's id as text, whatever JSON type the agent gave it.
QString idText(const Json &question)
{
    // A numeric id 7 becomes "7"; a missing or null id becomes empty text.
    const Json id = question.is_object() && question.contains("id") ? question["id"] : Json();
    if (id.is_string())
        return fromStd(id.get<std::string>());
    return id.is_null() ? QString() : fromStd(id.dump());
}

// Missing and null give empty text, and other non-text values their JSON form, such as "true".
QString textOf(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return {};
    const Json &value = object[key];
    if (value.is_string())
        return fromStd(value.get<std::string>());
    return value.is_null() ? QString() : fromStd(value.dump());
}

} // namespace

QuestionAnswers::QuestionAnswers(TessaryController *controller, Json request, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _request(std::move(request))
{
    // Without a "questions" array the default empty one stays, and the dialog has no fields.
    const Json params = _request.is_object() && _request.contains("params") ? _request["params"] : Json();
    if (params.is_object() && params.contains("questions") && params["questions"].is_array())
        _questions = params["questions"];
    for (const Json &question : _questions) {
        _ids.append(idText(question));
        _answers.append(QString());
    }
}

QVariantList QuestionAnswers::questions() const
{
    QVariantList list;
    int index = 0;
    for (const Json &question : _questions) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), _ids.at(index++));
        entry.insert(QStringLiteral("question"), textOf(question, "question"));
        // Null options mean there was no list at all, while an empty array stays an empty list.
        const Json options = question.is_object() && question.contains("options") ? question["options"] : Json();
        if (options.is_array()) {
            QVariantList buttons;
            for (const Json &option : options) {
                QVariantMap button;
                const QString label = textOf(option, "label");
                button.insert(QStringLiteral("label"), label);
                button.insert(QStringLiteral("text"), label + QStringLiteral(" — ") + textOf(option, "description"));
                buttons.append(button);
            }
            entry.insert(QStringLiteral("options"), buttons);
        } else {
            entry.insert(QStringLiteral("options"), QVariant());
        }
        list.append(entry);
    }
    return list;
}

void QuestionAnswers::setAnswer(int question, const QString &text)
{
    // Unchanged text emits nothing, so a field bound to `answers` can write its own value back
    // without starting a loop.
    if (question < 0 || question >= _answers.size() || _answers.at(question) == text)
        return;
    _answers[question] = text;
    Q_EMIT answersChanged();
}

void QuestionAnswers::chooseOption(int question, int option)
{
    if (question < 0 || question >= int(_questions.size()))
        return;
    const Json &entry = _questions[std::size_t(question)];
    const Json options = entry.is_object() && entry.contains("options") ? entry["options"] : Json();
    if (!options.is_array() || option < 0 || option >= int(options.size()))
        return;
    // Only the label is taken, not the description that the button also shows.
    setAnswer(question, textOf(options[std::size_t(option)], "label"));
}

// Typing "yes" for id "q1" gives {"answers": {"q1": {"answers": ["yes"]}}}. Entries are keyed by
// id, so a repeated id keeps the later text.
Json QuestionAnswers::answerMap() const
{
    Json answers = Json::object();
    for (int index = 0; index < _ids.size(); ++index) {
        Json texts = Json::array();
        texts.push_back(toStd(_answers.at(index)));
        Json field = Json::object();
        field["answers"] = texts;
        answers[toStd(_ids.at(index))] = field;
    }
    Json map = Json::object();
    map["answers"] = answers;
    return map;
}

void QuestionAnswers::submit()
{
    // If this throws, `finished` is not emitted.
    _controller->answer(_request, answerMap());
    Q_EMIT finished();
}

} // namespace tessary
