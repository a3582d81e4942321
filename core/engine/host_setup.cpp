// What a host sets up before it opens the engine: where the log lines go,
// how many of them, and the application directory.
#include "core/util/util.h"
#include "tallyra.h"

extern "C" {

TLX_API int32_t tlx_set_log_callback(TlxLogCallback fn, void* ctx) {
    return tlx::set_log_callback(fn, ctx) ? TLX_OK : TLX_ERR_IN_CALLBACK;
}

TLX_API int32_t tlx_set_log_level(int32_t level) {
    return tlx::set_log_threshold(level) ? TLX_OK : TLX_ERR_INVALID_ARG;
}

TLX_API int32_t tlx_set_app_dir(const char* path) {
    if (path == nullptr) return TLX_ERR_INVALID_ARG;
    int rc = tlx::set_app_dir(path);
    if (rc == 2) return TLX_ERR_INVALID_ARG;
    return rc == 0 ? TLX_OK : TLX_ERR_TOO_LATE;
}

}  // extern "C"
