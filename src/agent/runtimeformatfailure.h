#pragma once

#include "common/failurekinds.h"

namespace tessary {

// Why a runtime package or a managed pin was refused. The reason is for the log only:
// before anything reaches the person it is replaced by one Russian sentence.
class RuntimeFormatFailure : public FormatFailure
{
public:
    using FormatFailure::FormatFailure;
};

namespace runtimereason {
inline const QString unsafeRoot = QStringLiteral("Runtime root is unsafe");
inline const QString rootNotCanonical = QStringLiteral("Runtime root is not canonical");
inline const QString manifestUnsafe = QStringLiteral("Runtime manifest missing or unsafe");
inline const QString manifestUnreadable = QStringLiteral("Runtime manifest cannot be read");
inline const QString incompatible = QStringLiteral("Incomplete or incompatible runtime");
inline const QString unsafeFilename = QStringLiteral("Unsafe runtime filename");
inline const QString unsafeEntity = QStringLiteral("Unsafe runtime entity");
inline const QString inventoryDiffers = QStringLiteral("Runtime inventory differs from manifest");
inline const QString invalidFilePin = QStringLiteral("Invalid runtime file pin");
inline const QString fileDamaged = QStringLiteral("Runtime file damaged");
inline const QString pathNotRegular = QStringLiteral("Runtime path is not regular");
inline const QString invalidPin = QStringLiteral("Invalid runtime pin");
inline const QString checksumMismatch = QStringLiteral("Runtime checksum mismatch");
} // namespace runtimereason

} // namespace tessary
