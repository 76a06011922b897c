#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

namespace tessary {

// A failure whose text is meant for the person: screens show `message()` as it is.
class Failure : public std::runtime_error
{
public:
    explicit Failure(const QString &message)
        : std::runtime_error(message.toStdString())
        , _message(message)
    {
    }
    QString message() const { return _message; }

private:
    QString _message;
};

// The text to show for any exception that reached a screen or a loop.
QString failureText(const std::exception &error);
// The same for a caught failure kept for later; one that is no exception at all still
// gets a text.
QString failureText(const std::exception_ptr &failure);

} // namespace tessary
