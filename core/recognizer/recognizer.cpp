// Face recogniser client: a comparer slot guarded by its own lock, so a
// comparer can be swapped while connection threads compare.
#include "core/recognizer/recognizer.h"

#include <memory>
#include <mutex>

namespace tlx {

namespace {
std::mutex& comparer_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const FaceComparer>& comparer_slot() {
    static auto* s = new std::shared_ptr<const FaceComparer>;
    return *s;
}
}  // namespace

int ffc_reload_ini() {
    return 0;
}

int32_t ffc_face_compare(const std::string& features, std::vector<FaceMatch>& matches) {
    std::shared_ptr<const FaceComparer> comparer;
    {
        std::lock_guard<std::mutex> lock(comparer_mu());
        comparer = comparer_slot();
    }
    matches.clear();
    if (!comparer) return 0;
    // Called outside the lock: a slow comparer must not hold up others.
    return (*comparer)(features, matches);
}

void set_face_comparer(FaceComparer comparer) {
    std::shared_ptr<const FaceComparer> next;
    if (comparer) next = std::make_shared<const FaceComparer>(std::move(comparer));
    std::lock_guard<std::mutex> lock(comparer_mu());
    comparer_slot() = std::move(next);
}

}  // namespace tlx
