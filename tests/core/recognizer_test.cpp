// Face recogniser client: no match without a comparer, the plugged-in
// comparer's answer otherwise.
#include "core/recognizer/recognizer.h"

#include <gtest/gtest.h>

// One test goes through three states in order: no comparer, an installed one, and none again after
// nullptr.
TEST(Recognizer, ComparesThroughPluggedInComparerOnly) {
    // The stale entry shows that the list is emptied even when there is no comparer to fill it.
    std::vector<tlx::FaceMatch> matches{{"stale", 1}};
    EXPECT_EQ(tlx::ffc_reload_ini(), 0);
    EXPECT_EQ(tlx::ffc_face_compare("feat", matches), 0);
    EXPECT_TRUE(matches.empty());

    tlx::set_face_comparer([](const std::string& features, std::vector<tlx::FaceMatch>& out) {
        if (features != "feat") return -3;
        out.push_back({"11111111-2222-3333-4444-555555555555", 93});
        return 0;
    });
    EXPECT_EQ(tlx::ffc_face_compare("feat", matches), 0);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].uuid, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(matches[0].score, 93);
    // A nonzero result of the comparer reaches the caller unchanged.
    EXPECT_EQ(tlx::ffc_face_compare("other", matches), -3);

    tlx::set_face_comparer(nullptr);
    EXPECT_EQ(tlx::ffc_face_compare("feat", matches), 0);
    EXPECT_TRUE(matches.empty());
}
