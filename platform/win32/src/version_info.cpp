// Version resources of files. A file's version block is the platform's VS_VERSIONINFO: the
// stand-in finds it in the file's bytes (the resource compiler of k719rc.h keeps it in the
// module's data), so any file that holds a well-formed block has version information.
// The block handed to the caller is followed by room for the 8-bit copies of its strings that
// VerQueryValueA makes, as the platform's ANSI functions do.
#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>

#include "failures.h"
#include "k719rc.h"
#include "k719sim/win32_control.h"
#include "windows.h"

namespace sim::win32 {
namespace {

// Put together from single bytes, low byte first, so the address may be odd: 0x34 0x12 reads as
// 0x1234.
uint16_t word_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t dword_at(const uint8_t *p) { return word_at(p) | (uint32_t{word_at(p + 2)} << 16); }

// The key pattern, made at run time so that no copy of it sits in this module's data.
std::vector<uint8_t> key_pattern() {
    // The key as UTF-16 with the low byte first: 15 characters and the terminator make 32 bytes.
    std::vector<uint8_t> k;
    for (const char c : std::string("VS_VERSION_INFO")) {
        k.push_back(static_cast<uint8_t>(c));
        k.push_back(0);
    }
    k.push_back(0);
    k.push_back(0);
    return k;
}

// Looks for the key text in the whole file and steps back over the header to the start of the
// block. The key may also occur as plain data, so a match counts only when the fields around it
// fit; otherwise the search goes on one byte further. Gives a copy of the first block that passes.
std::optional<std::vector<uint8_t>> find_block(const std::string &file) {
    // Opened at the end so that tellg gives the file's size.
    std::ifstream in(host_path(file), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return std::nullopt;
    const std::vector<uint8_t> key = key_pattern();
    // The header's three words take 6 bytes and the key 32, which makes 38; the fixed information
    // starts at the next multiple of 4.
    const size_t header = 6, fixed_at = 40;  // header, key (32 bytes) and padding to 4
    const std::boyer_moore_horspool_searcher searcher(key.begin(), key.end());
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), searcher)) != bytes.end(); ++it) {
        const size_t at = static_cast<size_t>(it - bytes.begin());
        // So near the start of the file there is no room for a header before the key.
        if (at < header) continue;
        const size_t start = at - header;
        const uint8_t *p = bytes.data() + start;
        const uint16_t length = word_at(p);
        if (word_at(p + 2) != sizeof(VS_FIXEDFILEINFO) || word_at(p + 4) != 0) continue;
        // Must come before the signature is read: the block has to hold at least 40 + 52 = 92
        // bytes and end within the file, or that read could go past the bytes.
        if (length < fixed_at + sizeof(VS_FIXEDFILEINFO) || start + length > bytes.size()) continue;
        if (dword_at(p + fixed_at) != VS_FFI_SIGNATURE) continue;
        return std::vector<uint8_t>(p, p + length);
    }
    return std::nullopt;
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays.
size_t align4(size_t v) { return (v + 3) & ~size_t{3}; }

// A node of the block: its key, value and children.
struct Node {
    // Offsets count from the start of the block. value_length is the stored number: UTF-16 units
    // for a text node (type 1), bytes for the others.
    size_t at = 0, length = 0, value_at = 0, value_length = 0, children_at = 0;
    uint16_t type = 0;
    std::string key;
};

// Reads the node that starts at the offset, or gives nothing when its header or its stated length
// does not fit in the block.
std::optional<Node> node_at(const uint8_t *block, size_t size, size_t at) {
    if (at + 6 > size) return std::nullopt;
    Node n;
    n.at = at;
    n.length = word_at(block + at);
    n.value_length = word_at(block + at + 2);
    n.type = word_at(block + at + 4);
    // The lower limit also keeps child() moving: a node of length 0 would be visited again and
    // again.
    if (n.length < 6 || at + n.length > size) return std::nullopt;
    size_t p = at + 6;
    while (p + 1 < at + n.length && word_at(block + p) != 0) {
        n.key.push_back(static_cast<char>(word_at(block + p) & 0xFF));
        p += 2;
    }
    // p stands on the key's terminator. For the root that is 6 + 30 = 36; stepping over it gives
    // 38, and the value starts at 40.
    p = align4(p + 2);
    n.value_at = p;
    const size_t value_bytes = n.type == 1 ? n.value_length * 2 : n.value_length;
    n.children_at = align4(p + value_bytes);
    return n;
}

// Compares without regard to case. The casts matter because tolower is undefined for negative char
// values.
bool same(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Walks the children in order and gives the first with this key. A child that cannot be read ends
// the search, since its length is needed to find the next one.
std::optional<Node> child(const uint8_t *block, size_t size, const Node &parent, const std::string &key) {
    for (size_t at = parent.children_at; at < parent.at + parent.length;) {
        auto n = node_at(block, size, at);
        if (!n) return std::nullopt;
        if (same(n->key, key)) return n;
        // A node's length leaves out the padding behind it, so the next start is rounded up: a
        // child at 92 with length 45 ends at 137 and the next begins at 140.
        at = align4(at + n->length);
    }
    return std::nullopt;
}

}  // namespace

// The description passed to the builder holds only pointers, into the caller's tables and the
// local string lists, so both must live until the block is built.
std::vector<uint8_t> version_block(const std::vector<VersionTableText> &tables, uint16_t major, uint16_t minor,
                                   uint16_t build, uint16_t revision) {
    std::vector<std::vector<k719rc::VersionString>> strings;
    std::vector<k719rc::VersionTable> list;
    strings.reserve(tables.size());
    for (const VersionTableText &t : tables) {
        auto &s = strings.emplace_back();
        for (const auto &[name, value] : t.strings) s.push_back({name.c_str(), value.c_str()});
        // Taken once the list is complete, because a growing vector moves its elements.
        list.push_back({t.translation.c_str(), s.data(), s.size()});
    }
    const k719rc::VersionInfo info{{major, minor, build, revision}, {major, minor, build, revision}, VFT_DLL, 0,
                                   list.data(), list.size()};
    auto block = std::make_unique<k719rc::Block<16384>>(k719rc::build_version_block<16384>(info));
    return std::vector<uint8_t>(block->bytes, block->bytes + block->size);
}

// With no tables the file gets no block, which makes a file that exists but has no version
// information.
bool write_versioned_file(const std::filesystem::path &file, const std::vector<VersionTableText> &tables) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // The literal is split because the E after \x7F is a hex digit and would be read as part of
    // the escape.
    const std::string filler = "\x7F" "ELF stand-in file with some bytes before its resources";
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    if (!tables.empty()) {
        // The filler is 55 bytes, so the block starts at offset 58.
        out.write("\0\0\0", 3);  // leave the block unaligned in the file, as it may be
        const auto block = version_block(tables);
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

}  // namespace sim::win32

using namespace sim::win32;

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    if (!lptstrFilename) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Asked first so that a missing file and a file without a block give different errors.
    if (GetFileAttributesA(lptstrFilename) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    auto block = find_block(lptstrFilename);
    if (!block) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    // Room for the block and, behind it, half its size for the 8-bit copies: a block of 400 bytes
    // asks for 604.
    return static_cast<DWORD>(align4(block->size() + block->size() / 2 + 4));
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    DWORD error = 0;
    if (take_failure("GetFileVersionInfoA", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (!lptstrFilename || !lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto block = find_block(lptstrFilename);
    if (!block) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Clears the room behind the block as well. A smaller dwLen cuts the block short, yet
    // VerQueryValueA goes by the length stored in it, so callers should pass the size
    // GetFileVersionInfoSizeA gave.
    std::memset(lpData, 0, dwLen);
    std::memcpy(lpData, block->data(), std::min<size_t>(dwLen, block->size()));
    return TRUE;
}

// Follows the path from the root, one child per part. The results point into the caller's buffer
// and live as long as it does; text values are also written there, which is why the const is cast
// away.
BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
    if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) return FALSE;
    auto *block = static_cast<uint8_t *>(const_cast<void *>(pBlock));
    const size_t size = word_at(block);
    auto root = node_at(block, size, 0);
    if (!root) return FALSE;
    std::vector<std::string> parts;
    std::string part;
    for (const char *c = lpSubBlock;; ++c) {
        if (*c == '\\' || *c == '\0') {
            // Empty parts are dropped, so a leading or doubled backslash changes nothing and a
            // lone one means the root.
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (!*c) break;
        } else {
            part.push_back(*c);
        }
    }
    if (parts.empty()) {
        if (root->value_length != sizeof(VS_FIXEDFILEINFO)) return FALSE;
        *lplpBuffer = block + root->value_at;
        *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    Node n = *root;
    for (const std::string &p : parts) {
        auto c = child(block, size, n, p);
        if (!c) return FALSE;
        n = *c;
    }
    if (n.type == 1) {
        // 8-bit copy behind the block, at half the string's offset, where no other copy goes.
        char *copy = reinterpret_cast<char *>(block + size + n.value_at / 2);
        // A string of n units takes 2n bytes in the block and n in the copy area, so separate
        // values never share bytes. In a block of 400, ten units at offset 200 go to 500 through
        // 509, and asking again writes the same bytes.
        for (size_t i = 0; i < n.value_length; ++i)
            copy[i] = static_cast<char>(word_at(block + n.value_at + 2 * i) & 0xFF);
        // The last counted unit becomes the NUL, so the stored length has to include the
        // terminator or the final character is lost.
        if (n.value_length) copy[n.value_length - 1] = '\0';
        *lplpBuffer = copy;
        *puLen = static_cast<UINT>(n.value_length);
        return TRUE;
    }
    *lplpBuffer = block + n.value_at;
    *puLen = static_cast<UINT>(n.value_length);
    return TRUE;
}
