// Enrolment pictures: the round trip through the database (stored
// enciphered, listed deciphered), the feature block copied exactly, the
// five-picture page, deletion, and the engine-side picture reader with its
// fallback files under enroll_pic.
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll_fixture.h"
#include "records/face/face.h"

using enroll_test::EnrollDb;
using enroll_test::field;

namespace {

// Makes repeatable bytes that differ by seed, so digests can be compared between calls. For seed
// 1, byte 8 is (1048 + 7 + 1) & 0xff = 32.
std::string picture_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 3)) & 0xff);
    return s;
}

// The record borrows the bytes of both strings, so these must outlive its use. That is why callers
// keep content and features in named variables instead of passing temporaries. Empty features
// become a null pointer with size 0.
FaceEnrollImage image(const std::string& uuid, const std::string& md5, const std::string& content,
                      const std::string& features) {
    FaceEnrollImage img;
    memset(&img, 0, sizeof img);
    strncpy(img.face_uuid, uuid.c_str(), sizeof img.face_uuid - 1);
    strncpy(img.md5, md5.c_str(), sizeof img.md5 - 1);
    img.content = reinterpret_cast<unsigned char*>(const_cast<char*>(content.data()));
    img.content_size = static_cast<uint32_t>(content.size());
    img.features = features.empty()
                       ? nullptr
                       : reinterpret_cast<unsigned char*>(const_cast<char*>(features.data()));
    img.features_size = static_cast<uint32_t>(features.size());
    return img;
}

// Turns a null block into an empty string, so a missing feature block can be compared without
// reading through the pointer.
std::string bytes(const unsigned char* p, uint32_t n) {
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

class EnrollEngine : public EnrollDb {
  protected:
    // Set in the constructor, so the flag already holds when GoogleTest calls SetUp.
    EnrollEngine() { with_engine_ = true; }
};

}  // namespace

// Follows one picture through the update, the raw row and the list call, so that a fault can be
// placed on the writing or the reading side.
TEST_F(EnrollDb, PictureRoundTripIsByteIdenticalAndStoredEnciphered) {
    const std::string face = enroll_test::uuid();
    const std::string plain = picture_bytes(3001, 1);
    const std::string md5 = tlx::md5_hex(plain);
    float vec[7] = {0.5f, -1.25f, 3.0f, 0.0f, 2.5f, 1e-3f, 42.0f};
    // The length is given because the raw floats contain zero bytes, such as the whole of 0.0f.
    const std::string features(reinterpret_cast<const char*>(vec), sizeof vec);
    FaceEnrollImage img = image(face, md5, plain, features);
    ASSERT_EQ(tlx2_face_enroll_img_update(db_, &img), 0);

    // The path is built from the digest. Its ".enc" ending is what later tells a reader to
    // decipher the content.
    EXPECT_EQ(one("select PATH from FACE_ENROLL_PIC"), md5 + ".jpg.enc");
    EXPECT_EQ(one("select MD5HASH from FACE_ENROLL_PIC"), md5);
    {
        // Reads the column directly, past the list call that would decipher it. The blob is copied
        // while the query is alive, and the scope ends the query before the list call.
        tlx::CppSQLite3Query q = side_.execQuery("select CONTENT from FACE_ENROLL_PIC");
        int len = 0;
        const unsigned char* blob = q.getBlobField(0, len);
        std::string stored(reinterpret_cast<const char*>(blob), static_cast<size_t>(len));
        // The first 64 plain bytes must not occur anywhere in the stored blob, which also catches
        // a header put in front of plain content.
        EXPECT_EQ(stored.find(plain.substr(0, 64)), std::string::npos);
        std::string back;
        ASSERT_TRUE(tlx::decipher_picture(tlx::picture_key(), stored, back));
        EXPECT_EQ(back, plain);
    }

    FaceEnrollImageList* list = nullptr;
    ASSERT_EQ(tlx2_face_enroll_img_list(db_, face.c_str(), &list), 0);
    ASSERT_EQ(list->count, 1);
    const FaceEnrollImage& got = list->items[0];
    EXPECT_EQ(field(got.face_uuid, sizeof got.face_uuid), face);
    EXPECT_EQ(field(got.md5, sizeof got.md5), md5);
    EXPECT_EQ(bytes(got.content, got.content_size), plain);
    EXPECT_EQ(bytes(got.features, got.features_size), features);
    EXPECT_EQ(tlx2_face_enroll_img_list_free(list), 0);
    // Freeing a null picture list gives 2, unlike the face and group lists, which answer 0.
    EXPECT_EQ(tlx2_face_enroll_img_list_free(nullptr), 2);
}

TEST_F(EnrollDb, FeatureBlocksAreCopiedExactly) {
    const std::string face = enroll_test::uuid();
    const std::string odd = picture_bytes(10, 2);  // not whole floats
    const std::string pic_a = "pic-a";
    const std::string pic_b = "pic-b";
    // Thirty-two times 'a' is made of hex digits and passes as a digest, so the row keeps it and
    // the queries below can find it.
    FaceEnrollImage a = image(face, std::string(32, 'a'), pic_a, odd);
    FaceEnrollImage b = image(face, std::string(32, 'b'), pic_b, "");
    b.features_size = 4096;  // no block: the size is not trusted
    ASSERT_EQ(tlx2_face_enroll_img_update(db_, &a), 0);
    ASSERT_EQ(tlx2_face_enroll_img_update(db_, &b), 0);
    EXPECT_EQ(one("select length(FACE_FEATURES) from FACE_ENROLL_PIC where MD5HASH like 'a%'"),
              "10");
    // No features is a zero-length blob, not NULL.
    EXPECT_EQ(one("select typeof(FACE_FEATURES) || length(FACE_FEATURES) from FACE_ENROLL_PIC "
                  "where MD5HASH like 'b%'"),
              "blob0");

    FaceEnrollImageList* list = nullptr;
    ASSERT_EQ(tlx2_face_enroll_img_list(db_, face.c_str(), &list), 0);
    ASSERT_EQ(list->count, 2);
    for (int i = 0; i < 2; ++i) {
        const FaceEnrollImage& got = list->items[i];
        // The order of the two rows is not assumed; the first digit of the digest tells which one
        // this is.
        if (field(got.md5, sizeof got.md5)[0] == 'a') {
            EXPECT_EQ(bytes(got.features, got.features_size), odd);
            EXPECT_EQ(bytes(got.content, got.content_size), "pic-a");
        } else {
            // The zero-length blob comes back as a null pointer with size 0, the same form in
            // which it was given.
            EXPECT_EQ(+got.features, nullptr);
            EXPECT_EQ(+got.features_size, 0u);
        }
    }
    tlx2_face_enroll_img_list_free(list);
}

// Size and seed both change with i, so the seven digests differ and no picture replaces another.
TEST_F(EnrollDb, SevenPicturesListFiveAndDeleteByDigestOrAll) {
    const std::string face = enroll_test::uuid();
    std::vector<std::string> md5s;
    for (unsigned i = 0; i < 7; ++i) {
        std::string plain = picture_bytes(100 + i, i);
        md5s.push_back(tlx::md5_hex(plain));
        FaceEnrollImage img = image(face, md5s.back(), plain, "");
        ASSERT_EQ(tlx2_face_enroll_img_update(db_, &img), 0);
    }
    FaceEnrollImageList* list = nullptr;
    ASSERT_EQ(tlx2_face_enroll_img_list(db_, face.c_str(), &list), 0);
    // The list call takes no paging values and stops at five, so its count is not the number of
    // stored pictures.
    EXPECT_EQ(list->count, 5);
    tlx2_face_enroll_img_list_free(list);

    // A digest removes one picture of the face, from 7 to 6, while a null digest removes all that
    // remain.
    ASSERT_EQ(tlx2_face_enroll_img_delete(db_, face.c_str(), md5s[0].c_str()), 0);
    EXPECT_EQ(count("select count(*) from FACE_ENROLL_PIC"), 6);
    ASSERT_EQ(tlx2_face_enroll_img_delete(db_, face.c_str(), nullptr), 0);
    EXPECT_EQ(count("select count(*) from FACE_ENROLL_PIC"), 0);

    ASSERT_EQ(tlx2_face_enroll_img_list(db_, face.c_str(), &list), 0);
    // A face without pictures still gets a list object, with count 0, that has to be freed.
    EXPECT_EQ(list->count, 0);
    tlx2_face_enroll_img_list_free(list);
}

TEST_F(EnrollDb, DigestThatIsNotADigestIsReplacedByThePicturesOwn) {
    const std::string face = enroll_test::uuid();
    const std::string plain = picture_bytes(77, 3);
    // Covers an empty text, a path and a text of the right length that is not hexadecimal. The
    // digest becomes part of PATH, so none of them may be stored as given.
    for (const char* bad : {"", "../../../../tmp/x", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
        FaceEnrollImage img = image(face, bad, plain, "");
        ASSERT_EQ(tlx2_face_enroll_img_update(db_, &img), 0);
    }
    // All three calls fall back to the same computed digest, so they meet in one row.
    EXPECT_EQ(count("select count(*) from FACE_ENROLL_PIC"), 1);
    EXPECT_EQ(one("select PATH from FACE_ENROLL_PIC"), tlx::md5_hex(plain) + ".jpg.enc");
}

TEST(EnrollPictureFile, NamedOnlyByAValidatedUuid) {
    const std::string face = tlx::new_uuid();
    EXPECT_EQ(tlx::enroll_pic_file(face, "enroll.jpg"),
              tlx::path_join(tlx::data_dir(""), "enroll_pic/" + face + "/enroll.jpg"));
    // Each of these gives an empty name instead of a path, so a caller has to treat empty as "no
    // file".
    for (const char* bad :
         {"", "..", "../../etc", "not-a-uuid", "0000000-0000-0000-0000-00000000000/"})
        EXPECT_EQ(tlx::enroll_pic_file(bad, "enroll.jpg"), "") << bad;
}

// Walks down the reader's order of sources: the database row, then the plain file, then the
// enciphered file. Each step uses a face for which the earlier sources have nothing, or adds an
// earlier source to see it win.
TEST_F(EnrollEngine, ReaderUsesTheDatabaseThenTheEnrolPictureFiles) {
    ASSERT_TRUE(static_cast<bool>(tlx::face_consumers().enroll_picture));
    const std::string dir = tlx::path_join(tlx::data_dir(db_path_), "enroll_pic");

    // From the database: deciphered, with the row's timestamp.
    const std::string in_db = tlx::new_uuid();
    const std::string plain = picture_bytes(500, 4);
    FaceEnrollImage img = image(in_db, tlx::md5_hex(plain), plain, "");
    ASSERT_EQ(tlx2_face_enroll_img_update(db_, &img), 0);
    // A fixed value replaces the time of storing, so the stamp can be compared exactly.
    exec("update FACE_ENROLL_PIC set TIMESTAMP = 1234");
    int32_t stamp = 0;
    EXPECT_EQ(tlx::load_enroll_picture(in_db, &stamp), plain);
    EXPECT_EQ(stamp, 1234);
    // The hook given to the face code must return the same deciphered bytes as the direct call.
    EXPECT_EQ(tlx::face_consumers().enroll_picture(in_db), plain);

    // A plain row (PATH without ".enc") is used as it is.
    exec("update FACE_ENROLL_PIC set PATH = 'x.jpg', CONTENT = X'41424344'");
    // X'41424344' is the text ABCD. It passes through unchanged because the choice to decipher
    // follows PATH and not the content.
    EXPECT_EQ(tlx::load_enroll_picture(in_db, &stamp), "ABCD");

    // From the enciphered file, with its modification time.
    const std::string in_file = tlx::new_uuid();
    std::string enc;
    tlx::encipher_picture(tlx::picture_key(), "from-file", enc);
    // This face has no database row, so the reader has to go on to the files.
    ASSERT_EQ(tlx::make_folders(tlx::path_join(dir, in_file)), 0);
    ASSERT_TRUE(tlx::write_whole_file(tlx::path_join(dir, in_file + "/enroll.jpg.enc"), enc));
    EXPECT_EQ(tlx::load_enroll_picture(in_file, &stamp), "from-file");
    int64_t mtime = 0;
    ASSERT_TRUE(tlx::file_mtime(tlx::path_join(dir, in_file + "/enroll.jpg.enc"), &mtime));
    // The stamp is 32 bits wide, so the file time is narrowed in the same way before the
    // comparison.
    EXPECT_EQ(stamp, static_cast<int32_t>(mtime));

    // The plain file comes first when both exist.
    ASSERT_TRUE(tlx::write_whole_file(tlx::path_join(dir, in_file + "/enroll.jpg"), "plain-file"));
    EXPECT_EQ(tlx::load_enroll_picture(in_file, &stamp), "plain-file");

    // A text that is not a uuid never reaches a file.
    ASSERT_TRUE(tlx::write_whole_file(tlx::path_join(dir, "enroll.jpg"), "outside"));
    // With "." as the face the path would resolve to exactly the file just written, so the empty
    // result shows that the text was refused. The next line covers a well-formed uuid that has
    // neither row nor file.
    EXPECT_EQ(tlx::load_enroll_picture(".", &stamp), "");
    EXPECT_EQ(tlx::load_enroll_picture(tlx::new_uuid(), &stamp), "");
}
