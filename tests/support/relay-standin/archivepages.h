#pragma once

#include "localrelay/archivepages.h"

namespace tessary::test {
using localrelay::archivePage;
}
