/*
 * Sorts a conversation message into a kind, gives each kind its card label, icon and colours, and
 * builds the key a card's state is stored under. Both halves rest on kindOf: look draws from its
 * result, and storageKey asks it whether the message is progress, so moving a phase to another
 * kind changes stored keys as well as looks. The class holds no state, and every answer is worked
 * out from the arguments. QML reaches the static functions through lookOf and keyOf.
 */
#include "studio/conversationmessagestyle.h"

#include "agent/visiblehistory.h"
#include "studio/appearanceskin.h"
#include "studio/workspacelayout.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tessary {

namespace {

// Averages each channel with integer division, so 250 and 255 give 252. Alpha is not carried over:
// the result is opaque even when both inputs are translucent.
QColor halfway(const QColor &a, const QColor &b)
{
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

bool isUserMessage(const QVariantMap &message)
{
    return message.value(QStringLiteral("role")).toString() == QLatin1String("user");
}

// The message's own stable key and what kind of key it is, else its position.
QJsonArray stableKey(const QVariantMap &message, int position)
{
    // The order is the priority: the first name holding a non-empty string wins, and a number or
    // an empty string is passed over. With an empty "history_key" and an "itemId" of "a7" the
    // result is ["itemId", "a7"]. Keeping the name in it stops equal values under different names
    // from sharing a key.
    for (const char *name : {"history_key", "archive_item_id", "itemId"}) {
        const QVariant value = message.value(QString::fromLatin1(name));
        if (value.typeId() == QMetaType::QString && !value.toString().isEmpty())
            return {QString::fromLatin1(name), value.toString()};
    }
    return {QStringLiteral("position"), position};
}

} // namespace

ConversationMessageStyle::Kind ConversationMessageStyle::kindOf(bool isUser, const QVariant &phase)
{
    if (isUser)
        return Kind::User;
    // Catches a missing phase too, since an invalid variant has no string type.
    if (phase.typeId() != QMetaType::QString)
        return Kind::Assistant;
    // An empty optional equals none of the strings below, so a phase without a visible form falls
    // through to the plain assistant kind.
    const std::optional<QString> visible = visibleAssistantPhase(Json(phase.toString().toStdString()));
    if (visible == QLatin1String("commentary"))
        return Kind::Progress;
    if (visible == QLatin1String("partial_answer"))
        return Kind::Partial;
    if (visible == QLatin1String("final_answer"))
        return Kind::Final;
    return Kind::Assistant;
}

ConversationMessageStyle::Look ConversationMessageStyle::look(Kind kind, const AppearancePalette *palette)
{
    const auto colour = [palette](const char *role) {
        return AppearanceSkin::paletteColor(palette, QString::fromLatin1(role));
    };
    Look look;
    look.kind = kind;
    // Defaults for every kind; the cases below override only what differs, and the plain assistant
    // card keeps all these colours and the border width of 1.
    look.header = colour("ink");
    look.border = colour("outline");
    look.body = colour("ink");
    look.fill = colour("surface");
    switch (kind) {
    case Kind::User:
        look.name = QStringLiteral("user");
        look.label = QStringLiteral("ВЫ");
        look.icon = QStringLiteral("person_outline");
        look.fill = colour("accentSoft");
        if (!palette) {
            // Without a palette the person's own words stand out dark, in light text.
            look.fill = colour("ink");
            look.header = QColor(Qt::white);
            look.body = QColor(Qt::white);
        }
        break;
    case Kind::Progress:
        look.name = QStringLiteral("progress");
        look.label = QStringLiteral("Ход работы");
        look.icon = QStringLiteral("more_horiz");
        look.fill = colour("backgroundAlt");
        look.body = colour("muted");
        break;
    case Kind::Partial:
        look.name = QStringLiteral("partial");
        look.label = QStringLiteral("Промежуточный ответ");
        look.icon = QStringLiteral("chat_bubble_outline");
        // Sits between the progress card's fill and the plain surface of the final and assistant
        // cards.
        look.fill = halfway(colour("backgroundAlt"), colour("surface"));
        break;
    case Kind::Final:
        look.name = QStringLiteral("final");
        look.label = QStringLiteral("Итоговый ответ");
        look.icon = QStringLiteral("outlined_flag");
        look.header = colour("accent");
        look.border = colour("accent");
        look.borderWidth = 2;
        break;
    case Kind::Assistant:
        look.name = QStringLiteral("assistant");
        look.label = QStringLiteral("Помощник");
        look.icon = QStringLiteral("chat_bubble_outline");
        break;
    }
    // Needs the name chosen in the switch: "final" gives "message-final-card".
    look.key = QStringLiteral("message-%1-card").arg(look.name);
    return look;
}

QString ConversationMessageStyle::storageKey(const QVariant &conversationKey, const QVariantMap &message,
                                             int position, int generation)
{
    const bool progress = kindOf(isUserMessage(message), message.value(QStringLiteral("phase"))) == Kind::Progress;
    // The array grows from the middle outwards: stable key first, conversation in front,
    // generation behind. If keyText gives "c", a progress message with itemId "a7" in generation 3
    // ends as ["c","itemId","a7",3]; any other kind has 0 in the last place, so its key survives a
    // change of generation.
    QJsonArray key = stableKey(message, position);
    key.prepend(WorkspaceLayout::keyText(conversationKey));
    key.append(progress ? generation : 0);
    // JSON quoting keeps the members apart, so an id containing commas or quotes cannot run into
    // its neighbour.
    return QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact));
}

QVariantMap ConversationMessageStyle::lookOf(bool isUser, const QVariant &phase, const QVariant &palette) const
{
    const Look look = ConversationMessageStyle::look(kindOf(isUser, phase), AppearanceSkin::paletteOf(palette));
    // The look's name goes out as "kind", so QML compares strings such as "partial" and not enum
    // values.
    return {{QStringLiteral("kind"), look.name},       {QStringLiteral("label"), look.label},
            {QStringLiteral("icon"), look.icon},       {QStringLiteral("key"), look.key},
            {QStringLiteral("fill"), look.fill},       {QStringLiteral("header"), look.header},
            {QStringLiteral("border"), look.border},   {QStringLiteral("borderWidth"), look.borderWidth},
            {QStringLiteral("body"), look.body}};
}

QString ConversationMessageStyle::keyOf(const QVariant &conversationKey, const QVariantMap &message, int position,
                                        int generation) const
{
    return storageKey(conversationKey, message, position, generation);
}

// The factory the QML engine calls for the singleton; the object has no parent because the engine
// takes ownership of it.
ConversationMessageStyle *ConversationMessageStyle::create(QQmlEngine *, QJSEngine *)
{
    return new ConversationMessageStyle;
}

} // namespace tessary
