/*
 * Chooses the Russian text for a network error or an absent program. The network overload with a
 * URL first looks for a note in a process-wide map keyed by port, which setLoopbackProblem fills,
 * and otherwise falls back to the text for the error code. One mutex guards the map, so notes can
 * be set and read from different threads. missingProgram uses a fixed table and shares no state
 * with the rest.
 */
#include "common/plainfailure.h"

#include <QFileInfo>
#include <QMutex>
#include <map>

namespace tessary::plainfailure {
namespace {

QMutex problemsLock;
// Built on first use. The caller must hold problemsLock for as long as it uses the reference,
// which leads to the shared map itself.
std::map<quint16, QString> &problems()
{
    static std::map<quint16, QString> known;
    return known;
}

} // namespace

void setLoopbackProblem(quint16 port, const QString &text)
{
    const QMutexLocker locker(&problemsLock);
    if (text.isEmpty())
        problems().erase(port);
    else
        problems()[port] = text;
}

QString network(QNetworkReply::NetworkError error, const QUrl &url)
{
    // The host is compared as text, so "localhost" gets the general message. QUrl::port() gives -1
    // when the URL names no port; without the second test the cast would turn that into 65535.
    if (url.host() == QLatin1String("127.0.0.1") && url.port() > 0) {
        const QMutexLocker locker(&problemsLock);
        const auto found = problems().find(quint16(url.port()));
        if (found != problems().end())
            return found->second;
    }
    return network(error);
}

QString network(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Сервер VELMIRAN не найден. Проверьте подключение к интернету и адрес сети "
                              "в расширенных настройках подключения.");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Сервер VELMIRAN не принимает подключения. Если он работает на этом компьютере, "
                              "закройте Тессари и откройте снова; иначе повторите позже.");
    case QNetworkReply::TimeoutError:
    // Qt can report a transfer timeout as a cancelled operation, so the two codes share a text; a
    // request ended by abort() reads the same.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("Сервер VELMIRAN не ответил вовремя. Проверьте подключение и повторите.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("Не удалось проверить защищённое соединение с сервером VELMIRAN. Проверьте адрес "
                              "сети и дату на компьютере.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Сервер VELMIRAN прервал соединение. Повторите попытку.");
    default:
        return QStringLiteral("Нет связи с сервером VELMIRAN. Проверьте подключение к интернету и повторите.");
    }
}

QString missingProgram(const QString &program)
{
    struct Known
    {
        const char *name;
        const char *purpose;
        const char *package;
    };
    static const Known known[] = {
        {"zenity", "окна выбора файлов и папок", "zenity"},
        {"xdg-open", "открытия ссылок и папок", "xdg-utils"},
        {"pactl", "работы со звуком", "pulseaudio-utils"},
        {"parec", "записи звука", "pulseaudio-utils"},
        {"paplay", "воспроизведения звука", "pulseaudio-utils"},
        {"aplay", "воспроизведения звука", "alsa-utils"},
        {"python3", "обработки документов", "python3"},
        {"systemctl", "запуска служб", "systemd"},
    };
    // The folder is dropped before the lookup, so "/usr/bin/pactl" and "pactl" find the same
    // entry.
    const QString name = QFileInfo(program).fileName();
    for (const Known &entry : known) {
        if (name == QLatin1String(entry.name)) {
            return QStringLiteral("Программа «%1» для %2 не установлена на этом компьютере. Установите пакет «%3» "
                                  "и повторите.")
                .arg(name, QString::fromUtf8(entry.purpose), QLatin1String(entry.package));
        }
    }
    return QStringLiteral("Программа «%1» не установлена на этом компьютере. Установите её и повторите.").arg(name);
}

} // namespace tessary::plainfailure
