/*
 * Gives a peer with a grant that is not enabled its local permission back through the broker.
 * restoreLocalPeer reads the policy, then either lets fromJournal continue a saved attempt or
 * takes the peer's key from earlierEnrolment, asks for an invitation and has a pair request
 * enrolled under it. The journal is written before and after the enrolment, so an interrupted run
 * continues from the last saved step. The policy and invitation records are only read here;
 * changes to them are requested through broker calls.
 */
#include "security/localpeerrestore.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/pairinginvitation.h"
#include "security/pairingpacket.h"
#include "security/peersigner.h"
#include "security/securityintent.h"
#include "security/signing.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace tessary {
namespace {

using pairingpacket::integer;

const QString journalLink = QStringLiteral("Журнал восстановления не должен быть ссылкой");

QString text(const Json &map, const char *key)
{
    return jsonString(map, key);
}

// Makes lists comparable whatever their order: ["b","a"] equals ["a","b"]. Repeats are kept, so
// ["a","a"] differs from ["a"]. Anything but an array gives an empty list, and an item that is not
// text is represented by its JSON.
std::vector<std::string> sortedTexts(const Json &list)
{
    std::vector<std::string> texts;
    if (!list.is_array())
        return texts;
    for (const Json &item : list)
        texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::vector<std::string> grantNamesSorted()
{
    std::vector<std::string> names;
    for (const char *name : grantActionNames())
        names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

Json readJsonFile(const QString &path, qint64 limit)
{
    const auto bytes = StateFile::read(path, QStringLiteral("Файл службы безопасности не должен быть ссылкой"), limit);
    // Absence is an error for these files, unlike for the journal, where it only means that no
    // attempt has been saved.
    if (!bytes)
        throw Failure(QStringLiteral("Не найден файл службы безопасности: ") + QFileInfo(path).fileName());
    return parseJsonObject(*bytes);
}

// The arguments are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<Json> brokerCall(QString securityDirectory, Json request)
{
    LinuxSecurityIngress ingress(securityDirectory);
    co_return co_await ingress.sessionCall(request);
}

// One enrolment record kept as a candidate: its grant's revision and the device's key.
struct Candidate
{
    qint64 revision = 0;
    Json publicKey;
};

// The record's pair response when it is an enrolment of this peer into this host and
// network whose owner grant still matches what the policy holds for the peer.
std::optional<Candidate> candidateOf(const Json &record, const Json &policy, const Json &networkEntry,
                                     const Json &grantEntry, const QString &network, const QString &peer, qint64 now)
{
    const std::optional<Json> response = pairingpacket::objectAt(record, "response");
    if (!response)
        return std::nullopt;
    Json answer;
    Json grant;
    // A packet body that cannot be read only disqualifies this record; the search goes on with the
    // next one.
    try {
        answer = pairingpacket::body(*response);
        grant = pairingpacket::body(answer.value("grant", Json()));
    } catch (const Failure &) {
        return std::nullopt;
    }
    const Json ownerKey = networkEntry.value("owner_key", Json());
    // The answer must name this host's device and key and the network's owner key as the policy
    // has them now, so an enrolment made under an earlier key is not reused.
    const bool addressed = text(answer, "peer") == peer && text(answer, "network") == network
        && answer.value("target", Json()) == policy.value("device", Json()) && answer.value("owner_key", Json()) == ownerKey
        && answer.value("device_key", Json()) == policy.value("device_key", Json());
    // The signature is checked with the owner key from the policy, and before the fields of the
    // grant are relied on. The text test comes first because a missing key would be null.
    if (!addressed || !ownerKey.is_string() || !DeviceVault::verifyNow(answer["grant"], text(networkEntry, "owner_key")))
        return std::nullopt;
    const std::optional<qint64> expires = integer(grant, "expires");
    // The actions must be the complete set of grant actions as well as equal to the policy's, so a
    // partial grant is not restored. Resources missing on both sides would compare equal as null,
    // which is why an array is demanded too. A grant that expires exactly at the current second is
    // already too old.
    const bool granted = text(grant, "subject") == peer && grant.value("subject_key", Json()) == answer.value("public_key", Json())
        && text(grant, "network") == network && grant.value("target", Json()) == policy.value("device", Json())
        && sortedTexts(grant.value("actions", Json())) == grantNamesSorted()
        && sortedTexts(grant.value("actions", Json())) == sortedTexts(grantEntry.value("actions", Json()))
        && grant.value("resources", Json()) == grantEntry.value("resources", Json()) && grant.value("resources", Json()).is_array()
        && expires && *expires > now;
    if (!granted)
        return std::nullopt;
    // A grant without a revision counts as 0, so one with a positive revision is preferred to it.
    return Candidate{integer(grant, "revision").value_or(0), answer.value("public_key", Json())};
}

} // namespace

Json LocalPeerRestore::localPairMac(const Json &secret, const QString &body)
{
    return PeerSigner::mac(secret, body);
}

QString LocalPeerRestore::journalPath(const QString &profileDirectory, const QString &peer, qint64 generation)
{
    return QDir(profileDirectory).filePath(QStringLiteral("peer-restores/%1-%2.json").arg(peer).arg(generation));
}

// Written whole through a temporary sibling: a torn journal would lose the packet the
// broker may already have enrolled.
void LocalPeerRestore::writeJournal(const QString &path, const Json &journal)
{
    // The folder may not exist before the first restore.
    QDir().mkpath(QFileInfo(path).absolutePath());
    StateFile::replaceOwnerOnly(path, compactJsonBytes(journal), journalLink);
}

QCoro::Task<std::optional<Json>> LocalPeerRestore::restoreLocalPeer(qint64 generation, QString network, QString peer,
                                                                    QString profileDirectory,
                                                                    std::shared_ptr<DeviceVault> vault)
{
    // The id becomes part of a file name.
    static const QRegularExpression peerPattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    if (!peerPattern.match(peer).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный номер устройства"));
    const QString security = LinuxSecurityIngress::directoryFor(profileDirectory);
    const Json policy = readJsonFile(QDir(security).filePath(QStringLiteral("policy.json")), 16 * StateFile::MiB);
    const std::optional<Json> networkEntry = pairingpacket::objectAt(policy.value("networks", Json()), toStd(network).c_str());
    if (!networkEntry)
        throw FormatFailure(QStringLiteral("Сеть не подтверждена локально"));
    const std::string grantKey = "peer-" + toStd(peer);
    const std::optional<Json> grant = pairingpacket::objectAt(networkEntry->value("grants", Json()), grantKey.c_str());
    if (!grant)
        co_return std::nullopt;
    const QString path = journalPath(profileDirectory, peer, generation);
    // Looked up before the enabled flag is tested: a previous run may have enabled the grant
    // already, and its caller still needs the saved response. In the opposite order a repeated
    // call would return none.
    if (const auto saved = StateFile::read(path, journalLink, StateFile::MiB)) {
        const Json journal = parseJsonObject(*saved);
        const Json response = co_await fromJournal(journal, generation, network, peer, path, security);
        co_return response;
    }
    // Only a JSON true counts as enabled; a missing or different value continues with the restore.
    if (grant->value("enabled", Json()) == Json(true))
        co_return std::nullopt;

    // Searched before the broker is asked for anything, so a peer without a usable record leaves
    // no new invitation behind.
    const std::optional<Json> winner = earlierEnrolment(security, policy, *networkEntry, *grant, network, peer);
    if (!winner)
        throw FormatFailure(QStringLiteral("Предыдущее разрешение не найдено. Подключите устройство по новому QR-коду"));
    Json invite = Json::object();
    invite["op"] = "peer.invite";
    invite["network"] = toStd(network);
    const Json invited = co_await brokerCall(security, invite);
    if (invited.value("allowed", Json()) != Json(true) || !invited.value("link", Json()).is_string())
        throw FormatFailure(QStringLiteral("Не удалось подготовить восстановление"));
    const Json invitation = PairingInvitation::decode(text(invited, "link"));

    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "pair-request";
    body["invitation"] = invitation.value("id", Json());
    body["network"] = toStd(network);
    body["target"] = policy.value("device", Json());
    body["peer"] = toStd(peer);
    // The peer keeps the key it enrolled with before, so it does not have to take part in building
    // this request.
    body["public_key"] = (*winner)["public_key"];
    // The MAC is computed over this base64 text, not over the JSON inside it, so the text must go
    // into the packet exactly as it is here.
    const QString bodyText = fromStd(signing::base64Encode(goJson(body)));
    Json journal = Json::object();
    journal["network"] = toStd(network);
    journal["peer"] = toStd(peer);
    journal["generation"] = generation;
    journal["packet"] = localPairMac(invitation.value("secret", Json()), bodyText);
    // Saved before the packet is sent. If the run stops while the broker is enrolling, the next
    // call repeats this packet; without the file it would request another invitation.
    writeJournal(path, journal);

    Json enroll = Json::object();
    enroll["op"] = "peer.enroll";
    enroll["pair"] = journal["packet"];
    const Json enrolled = co_await brokerCall(security, enroll);
    if (enrolled.value("allowed", Json()) != Json(true))
        throw FormatFailure(QStringLiteral("Не удалось восстановить локальное разрешение"));
    // From here on, calls for the same peer and generation can return this response without
    // contacting the broker.
    journal["response"] = enrolled.value("pair", Json());
    writeJournal(path, journal);
    co_return journal["response"];
}

QCoro::Task<Json> LocalPeerRestore::fromJournal(Json journal, qint64 generation, QString network, QString peer,
                                                QString path, QString securityDirectory)
{
    // The file name holds the peer and generation but not the network, so a journal written for
    // another network is found under the same path and has to be refused here. A missing
    // generation does not match either.
    const bool same = journal.value("network", Json()) == Json(toStd(network))
        && journal.value("peer", Json()) == Json(toStd(peer)) && integer(journal, "generation") == generation;
    if (!same)
        throw FormatFailure(QStringLiteral("Не совпал журнал восстановления"));
    // The earlier run stopped or was refused after saving its packet, so that same packet is sent
    // again and the response added.
    if (!pairingpacket::objectAt(journal, "response")) {
        Json enroll = Json::object();
        enroll["op"] = "peer.enroll";
        enroll["pair"] = journal.value("packet", Json());
        const Json enrolled = co_await brokerCall(securityDirectory, enroll);
        if (enrolled.value("allowed", Json()) != Json(true))
            throw FormatFailure(QStringLiteral("Восстановление разрешения требует проверки владельцем"));
        journal["response"] = enrolled.value("pair", Json());
        writeJournal(path, journal);
    }
    co_return journal["response"];
}

std::optional<Json> LocalPeerRestore::earlierEnrolment(const QString &securityDirectory, const Json &policy,
                                                       const Json &networkEntry, const Json &grant,
                                                       const QString &network, const QString &peer)
{
    // Taken once, so that all records are judged against the same moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QDir folder(QDir(securityDirectory).filePath(QStringLiteral("invitations")));
    std::optional<Candidate> best;
    for (const QFileInfo &file : folder.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name)) {
        // An oversized record is passed over and does not end the search.
        if (file.size() > recordLimit)
            continue;
        const Json record = readJsonFile(file.absoluteFilePath(), recordLimit);
        const std::optional<Candidate> found = candidateOf(record, policy, networkEntry, grant, network, peer, now);
        // The highest revision wins. Files come in name order and the comparison is strict, so of
        // revisions 3, 5 and 5 the second file is chosen.
        if (found && (!best || found->revision > best->revision))
            best = found;
    }
    if (!best)
        return std::nullopt;
    Json winner = Json::object();
    winner["public_key"] = best->publicKey;
    winner["revision"] = best->revision;
    return winner;
}

} // namespace tessary
