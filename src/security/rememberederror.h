#pragma once

#include "common/failure.h"

namespace tessary {

// The relay refused a call of the remembered sign-in: its HTTP status and the text to show.
// The relay link signs this device out on 401 and 403.
class RememberedError : public Failure
{
public:
    RememberedError(int status, const QString &detail)
        : Failure(detail)
        , _status(status)
    {
    }
    int status() const { return _status; }
    QString detail() const { return message(); }

private:
    int _status;
};

} // namespace tessary
