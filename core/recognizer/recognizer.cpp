// Face recogniser client: a comparer slot guarded by its own lock, so a
// comparer can be swapped while connection threads compare.
#include "core/recognizer/recognizer.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace tlx {

namespace {
// Comparisons in the full and the short form go through one shared slot that holds a pointer to a
// constant comparer. Installing swaps the pointer under the lock; comparing copies it under the
// same lock and calls it afterwards. The short forms are adapters on both sides: one builds a
// request from bare features, the other wraps a short comparer as a full one.
std::mutex& comparer_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const FfcComparer>& comparer_slot() {
    static auto* s = new std::shared_ptr<const FfcComparer>;
    return *s;
}
}  // namespace

int ffc_reload_ini() {
    return 0;
}

int32_t ffc_face_compare(const FfcRequest& request, FfcResult& result) {
    std::shared_ptr<const FfcComparer> comparer;
    {
        std::lock_guard<std::mutex> lock(comparer_mu());
        // The copy shares ownership, so a comparer replaced during a call lives until that call
        // ends.
        comparer = comparer_slot();
    }
    result = FfcResult();
    if (!comparer) return 0;
    // Called outside the lock: a slow comparer must not hold up others.
    return (*comparer)(request, result);
}

void set_ffc_comparer(FfcComparer comparer) {
    std::shared_ptr<const FfcComparer> next;
    if (comparer) next = std::make_shared<const FfcComparer>(std::move(comparer));
    std::lock_guard<std::mutex> lock(comparer_mu());
    comparer_slot() = std::move(next);
}

int32_t ffc_face_compare(const std::string& features, std::vector<FaceMatch>& matches) {
    FfcRequest request;
    request.features = features;
    FfcResult result;
    int32_t rc = ffc_face_compare(request, result);
    matches.clear();
    // The count is the comparer's own, so it is clamped to the array: -1 gives 0 and 9 gives 5.
    int n = std::max(0, std::min<int>(result.face_count, kFfcMaxMatches));
    for (int i = 0; i < n; ++i)
        matches.push_back(FaceMatch{result.matches[i].uuid, result.matches[i].values[0]});
    return rc;
}

void set_face_comparer(FaceComparer comparer) {
    if (!comparer) {
        set_ffc_comparer(nullptr);
        return;
    }
    set_ffc_comparer([comparer](const FfcRequest& request, FfcResult& result) {
        std::vector<FaceMatch> found;
        int32_t rc = comparer(request.features, found);
        size_t n = std::min(found.size(), static_cast<size_t>(kFfcMaxMatches));
        result.face_count = static_cast<int16_t>(n);
        for (size_t i = 0; i < n; ++i) {
            result.matches[i].uuid = found[i].uuid;
            result.matches[i].values[0] = found[i].score;
        }
        return rc;
    });
}

}  // namespace tlx
