#include "pkiThreadState.h"

#include <openssl/crypto.h>

namespace pki {

void releaseThreadState() noexcept { OPENSSL_thread_stop(); }

}  // namespace pki
