#pragma once

#include "common/json.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessary {

// The efforts a "model/list" entry supports, in its order; empty for none or no list.
QStringList modelEfforts(const Json &entry);
// The Russian name of an effort; "По умолчанию" for none, unknown efforts as they are.
QString effortLabel(const std::optional<QString> &effort);

// What the model and effort choosers show over the agent's model list. It keeps no choice of
// its own: a choice is only reported through `changed`, and the creator sets new values.
class ModelControls : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList models READ models WRITE setModels NOTIFY modelsChanged)
    Q_PROPERTY(QVariant model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QVariant effort READ effort WRITE setEffort NOTIFY effortChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QVariantList modelOptions READ modelOptions NOTIFY viewChanged)
    Q_PROPERTY(int modelIndex READ modelIndex NOTIFY viewChanged)
    Q_PROPERTY(bool modelChooserEnabled READ modelChooserEnabled NOTIFY viewChanged)
    Q_PROPERTY(QVariantList effortOptions READ effortOptions NOTIFY viewChanged)
    Q_PROPERTY(int effortIndex READ effortIndex NOTIFY viewChanged)
    Q_PROPERTY(bool effortChooserEnabled READ effortChooserEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString emptyNote READ emptyNote NOTIFY viewChanged)
    Q_PROPERTY(QString modelCaption READ modelCaption CONSTANT)
    Q_PROPERTY(QString effortCaption READ effortCaption CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)

public:
    explicit ModelControls(QObject *parent = nullptr);

    QVariantList models() const;
    void setModels(const QVariantList &models);
    const Json &modelsJson() const { return _models; }
    void setModelsJson(const Json &models);
    QVariant model() const;
    void setModel(const QVariant &model);
    QVariant effort() const;
    void setEffort(const QVariant &effort);
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);

    // Each option is {"value": id or effort, "label": text to show}.
    QVariantList modelOptions() const;
    int modelIndex() const;
    bool modelChooserEnabled() const;
    QVariantList effortOptions() const;
    int effortIndex() const;
    bool effortChooserEnabled() const;
    // The note shown only while no model is visible; empty otherwise.
    QString emptyNote() const;
    static QString modelCaption();
    static QString effortCaption();
    static QString hint();

    // Report the choice of an option by its index; an index outside the options does nothing.
    Q_INVOKABLE void chooseModel(int index);
    Q_INVOKABLE void chooseEffort(int index);
    Q_INVOKABLE static QString labelOfEffort(const QVariant &effort);

Q_SIGNALS:
    void modelsChanged();
    void modelChanged();
    void effortChanged();
    void enabledChanged();
    void viewChanged();
    // The newly chosen pair; an invalid effort means none.
    void changed(const QString &model, const QVariant &effort);

private:
    QList<const Json *> visibleModels() const;
    const Json *currentEntry() const;

    Json _models = Json::array();
    std::optional<QString> _model;
    std::optional<QString> _effort;
    bool _enabled = true;
};

} // namespace tessary
