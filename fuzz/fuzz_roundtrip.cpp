// Arbitrary key text and plaintext: the bytes before the first newline are
// the password line, the rest is the data (no newline: all data, empty
// password). The key text is stripped as the program strips it, the data is
// encrypted into a file, and decrypting that file, by name and through a
// pipe, and through the in-memory coder fed in pieces, sized and as a
// stream, must give the data back; the library's key rule must build the
// same schedule.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zqv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    static const std::string plain = scratch.path("plain");
    static const std::string enc = scratch.path("plain.zqv");
    static const std::string dec = scratch.path("plain.out");

    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t keylen = nl != nullptr ? static_cast<size_t>(nl - data) : 0;
    const uint8_t* body = nl != nullptr ? nl + 1 : data;
    const size_t n = size - static_cast<size_t>(body - data);

    // The key text ends at its first zero byte, as a C string does.
    std::vector<char> key(data, data + keylen);
    key.push_back('\0');
    std::string kept;
    for (const char* p = key.data(); *p != '\0'; ++p) {
        if (static_cast<signed char>(*p) > 32) kept += *p;
    }
    const uint16_t keyrc = BlowfishCheckKey(key.data());
    fuzz::check(kept == key.data(), "key text stripped wrongly");
    fuzz::check((keyrc == 0) == (kept.size() >= 8 && kept.size() <= 56), "key check result");

    BlowfishContext ctx, ruled;
    Blowfish_Init(&ctx, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int32_t>(std::strlen(key.data())));
    const int rule = zqv_key_from_password(&ruled, reinterpret_cast<const char*>(data), keylen);
    fuzz::check(std::memcmp(&ctx, &ruled, sizeof ctx) == 0, "the key rule builds another schedule");
    fuzz::check((rule == ZQV_KEY_GOOD) == (keyrc == 0) && (rule == ZQV_KEY_EMPTY) == kept.empty(),
                "the key rule's result");

    fuzz::write_file(plain, body, n);
    fuzz::check_ok(FileCopy(0, &ctx, plain.c_str(), enc.c_str()), "encrypting failed");
    unlink(plain.c_str());
    std::vector<uint8_t> cipher, back;
    fuzz::check(fuzz::read_file(enc, cipher), "no encrypted file");
    const size_t blocks = (n + 7) & ~size_t{7};
    fuzz::check(cipher.size() == 8 + blocks + (blocks - n), "encrypted size");

    fuzz::check_ok(FileCopy(1, &ctx, enc.c_str(), dec.c_str()), "decrypting the file failed");
    fuzz::check(fuzz::read_file(dec, back), "no decrypted file");
    unlink(dec.c_str());
    fuzz::check(back.size() == n && std::equal(back.begin(), back.end(), body),
                "the file does not decrypt to the data");

    fuzz::check_ok(fuzz::copy_from_pipe(1, &ctx, cipher.data(), cipher.size(), dec),
                "decrypting from a pipe failed");
    fuzz::check(fuzz::read_file(dec, back), "no output from the pipe");
    unlink(dec.c_str());
    unlink(enc.c_str());
    fuzz::check(back.size() == n && std::equal(back.begin(), back.end(), body),
                "the pipe does not decrypt to the data");

    // Pieces of 1 to 64 bytes, their lengths taken from the data itself.
    for (const uint64_t known : {uint64_t{cipher.size()}, uint64_t{ZQV_SIZE_UNKNOWN}}) {
        zqv_coder c;
        fuzz::check_ok(zqv_decrypt_init(&c, &ctx, known), "coder init");
        back.clear();
        std::vector<uint8_t> out;
        for (size_t off = 0, k = 0; off < cipher.size(); ++k) {
            const size_t piece = std::min<size_t>(cipher.size() - off, 1 + (n != 0 ? body[k % n] % 64 : 7));
            out.resize(ZQV_CODER_ROOM(piece));
            size_t got = 0;
            fuzz::check_ok(zqv_coder_update(&c, cipher.data() + off, piece, out.data(), &got), "coder update");
            back.insert(back.end(), out.begin(), out.begin() + static_cast<long>(got));
            off += piece;
        }
        out.resize(ZQV_CODER_ROOM(0));
        size_t got = 0;
        fuzz::check_ok(zqv_coder_final(&c, nullptr, 0, out.data(), &got), "coder final");
        back.insert(back.end(), out.begin(), out.begin() + static_cast<long>(got));
        fuzz::check(back.size() == n && std::equal(back.begin(), back.end(), body),
                    "the coder does not decrypt the file to the data");
    }
    return 0;
}
