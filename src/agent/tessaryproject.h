#pragma once

#include "common/json.h"

#include <QString>
#include <QVariantMap>
#include <optional>

namespace tessary {

// One project of the workspace. Fields are in the order of the projects file; make one
// with designated initialisers: TessaryProject{.id = ..., .name = ..., .directory = ...}.
struct TessaryProject
{
    QString id;
    QString name;
    // Each member left out of a designated initialiser starts empty.
    std::optional<QString> directory{};  // none: a managed project under the profile's "projects/"
    std::optional<QString> threadId{};
    std::optional<QString> model{};
    std::optional<QString> effort{};
    std::optional<QString> title{};
    std::optional<qint64> previewPort{};
    std::optional<QString> exampleName{};
    Json messages = Json::array();     // conversation messages, oldest first

    // The projects-file entry: every key present, null for none, the last 100 messages.
    Json toJson() const;
    // Applies the projects file's rules to one entry; throws Failure when one is broken.
    static TessaryProject fromJson(const Json &entry);
    QVariantMap toVariant() const;

    static bool validId(const QString &id);
    static constexpr int savedMessages = 100;
};

} // namespace tessary
