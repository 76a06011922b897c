#pragma once

#include "localrelay/localauthority.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using TestCertificates = localrelay::LocalAuthority;
}
