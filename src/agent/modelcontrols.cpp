/*
 * Turns the agent's model list and the current model and effort into the options, indexes and
 * enabled flags that two choosers show. Nothing derived is stored: the getters work it out anew
 * from the list, the chosen pair and the enabled flag, so a setter that changes one of these emits
 * viewChanged after its own signal. Model indexes count visible models only, which is why the
 * options, the current index and the choice all go through visibleModels. Choosing only emits a
 * signal; the stored pair stays as it is until the setters are called.
 */
#include "agent/modelcontrols.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tessary {

namespace {

// A member shown as text: strings as they are, other values in their JSON form.
QString memberText(const Json &value)
{
    return value.is_string() ? fromStd(value.get<std::string>()) : fromStd(compactJson(value));
}

// Both an invalid and a null variant become none, which is how undefined and null from QML arrive.
// An empty but non-null string remains a value.
std::optional<QString> optionalText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

QVariant variantOf(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant();
}

QVariantMap option(const QString &value, const QString &label)
{
    return QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("label"), label}};
}

} // namespace

QStringList modelEfforts(const Json &entry)
{
    QStringList efforts;
    if (!entry.is_object())
        return efforts;
    const auto list = entry.find("supportedReasoningEfforts");
    if (list == entry.end() || !list->is_array())
        return efforts;
    // Malformed elements are skipped one by one, so a bad one does not hide the rest. Effort
    // indexes therefore count the usable efforts, not the positions in the agent's array.
    for (const Json &element : *list) {
        if (!element.is_object())
            continue;
        const auto effort = element.find("reasoningEffort");
        if (effort != element.end() && effort->is_string())
            efforts.append(fromStd(effort->get<std::string>()));
    }
    return efforts;
}

QString effortLabel(const std::optional<QString> &effort)
{
    if (!effort)
        return QStringLiteral("По умолчанию");
    static const QHash<QString, QString> labels = {
        {QStringLiteral("none"), QStringLiteral("Без рассуждения")},
        {QStringLiteral("minimal"), QStringLiteral("Минимальный")},
        {QStringLiteral("low"), QStringLiteral("Быстрый")},
        {QStringLiteral("medium"), QStringLiteral("Обычный")},
        {QStringLiteral("high"), QStringLiteral("Глубокий")},
        {QStringLiteral("xhigh"), QStringLiteral("Очень глубокий")},
        {QStringLiteral("max"), QStringLiteral("Максимальный")},
    };
    return labels.value(*effort, *effort);
}

ModelControls::ModelControls(QObject *parent)
    : QObject(parent)
{
}

QVariantList ModelControls::models() const
{
    // The list is kept as Json while QML needs variants, so it passes through compact JSON text;
    // setModels makes the same trip the other way.
    return QJsonDocument::fromJson(compactJsonBytes(_models)).array().toVariantList();
}

void ModelControls::setModels(const QVariantList &models)
{
    const QByteArray text = QJsonDocument(QJsonArray::fromVariantList(models)).toJson(QJsonDocument::Compact);
    setModelsJson(tryParseJson(text));
}

void ModelControls::setModelsJson(const Json &models)
{
    // Anything but an array, such as null, counts as an empty list. This keeps _models an array at
    // all times, so the loops over it need no check.
    const Json list = models.is_array() ? models : Json::array();
    // An equal list emits nothing, so handing over the same list repeatedly does not make the view
    // rebuild its options.
    if (list == _models)
        return;
    _models = list;
    Q_EMIT modelsChanged();
    Q_EMIT viewChanged();
}

QVariant ModelControls::model() const
{
    return variantOf(_model);
}

void ModelControls::setModel(const QVariant &model)
{
    const auto text = optionalText(model);
    // Two empty optionals compare equal, so clearing a model that is already clear emits nothing.
    if (text == _model)
        return;
    _model = text;
    Q_EMIT modelChanged();
    Q_EMIT viewChanged();
}

QVariant ModelControls::effort() const
{
    return variantOf(_effort);
}

void ModelControls::setEffort(const QVariant &effort)
{
    const auto text = optionalText(effort);
    if (text == _effort)
        return;
    _effort = text;
    Q_EMIT effortChanged();
    Q_EMIT viewChanged();
}

void ModelControls::setEnabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    Q_EMIT enabledChanged();
    Q_EMIT viewChanged();
}

// The result points into _models instead of copying entries, so the pointers are good only until
// the list is replaced. Use them at once and do not store them.
QList<const Json *> ModelControls::visibleModels() const
{
    QList<const Json *> visible;
    for (const Json &entry : _models) {
        if (!entry.is_object())
            continue;
        const auto hidden = entry.find("hidden");
        // Only a literal true hides a model; a missing member, null or the string "true" leaves it
        // visible.
        if (hidden == entry.end() || *hidden != true)
            visible.append(&entry);
    }
    return visible;
}

const Json *ModelControls::currentEntry() const
{
    // The index is a position among the visible models and must be applied to that list, not to
    // _models. With a hidden model first and the current one second, it is 0.
    const int index = modelIndex();
    return index < 0 ? nullptr : visibleModels().at(index);
}

QVariantList ModelControls::modelOptions() const
{
    QVariantList options;
    for (const Json *entry : visibleModels()) {
        const Json id = entry->value("model", Json());
        const Json name = entry->value("displayName", Json());
        // A model without a display name is labelled with its id.
        options.append(option(memberText(id), memberText(name.is_null() ? id : name)));
    }
    return options;
}

int ModelControls::modelIndex() const
{
    if (!_model)
        return -1;
    // Ids are compared as JSON strings, so an entry whose id is the number 5 is shown as "5" but
    // does not match a chosen "5".
    const Json wanted = toStd(*_model);
    const auto visible = visibleModels();
    for (int i = 0; i < visible.size(); ++i) {
        if (visible[i]->value("model", Json()) == wanted)
            return i;
    }
    return -1;
}

bool ModelControls::modelChooserEnabled() const
{
    return _enabled && !visibleModels().isEmpty();
}

QVariantList ModelControls::effortOptions() const
{
    QVariantList options;
    const Json *entry = currentEntry();
    // Without a current entry a null value is passed, for which modelEfforts returns an empty
    // list.
    for (const QString &effort : modelEfforts(entry ? *entry : Json()))
        options.append(option(effort, effortLabel(effort)));
    return options;
}

int ModelControls::effortIndex() const
{
    const Json *entry = currentEntry();
    if (!_effort || !entry)
        return -1;
    // An effort that the current model does not list gives -1 from indexOf, the same as no effort
    // at all.
    return int(modelEfforts(*entry).indexOf(*_effort));
}

bool ModelControls::effortChooserEnabled() const
{
    const Json *entry = currentEntry();
    return _enabled && entry && !modelEfforts(*entry).isEmpty();
}

QString ModelControls::emptyNote() const
{
    if (!visibleModels().isEmpty())
        return QString();
    return QStringLiteral("Список моделей появится после подключения обновлённого хоста.");
}

QString ModelControls::modelCaption()
{
    return QStringLiteral("Модель");
}

QString ModelControls::effortCaption()
{
    return QStringLiteral("Уровень рассуждения");
}

QString ModelControls::hint()
{
    return QStringLiteral("Для следующих поручений. Глубина рассуждения не гарантирует качество ответа.");
}

void ModelControls::chooseModel(int index)
{
    // The index is checked against the list as it is now, which may be shorter than when the view
    // read its options.
    const auto visible = visibleModels();
    if (!_enabled || index < 0 || index >= visible.size())
        return;
    const Json &entry = *visible[index];
    // The present effort is not carried over to another model, which may not support it. The new
    // model's default is reported instead, or none if that is missing or not a string.
    const Json effort = entry.value("defaultReasoningEffort", Json());
    Q_EMIT changed(memberText(entry.value("model", Json())),
                   effort.is_string() ? QVariant(memberText(effort)) : QVariant());
}

void ModelControls::chooseEffort(int index)
{
    const Json *entry = currentEntry();
    // An effort is reported as a pair with the unchanged model, so there must be a current visible
    // model whose efforts the index can refer to.
    if (!_enabled || !entry || !_model)
        return;
    const QStringList efforts = modelEfforts(*entry);
    if (index < 0 || index >= efforts.size())
        return;
    Q_EMIT changed(*_model, efforts[index]);
}

QString ModelControls::labelOfEffort(const QVariant &effort)
{
    return effortLabel(optionalText(effort));
}

} // namespace tessary
