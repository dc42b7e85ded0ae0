// The version strings of files: the installed CAN libraries for the page's list and the
// provider's own version text.
#include <cstdio>
#include <memory>
#include <new>

#include "resource.h"
#include "veska.h"

// Reads the description and version of six CAN library files from the Windows system directories
// and shows the ones it finds in a list view. CollectLibraryVersions has to run before
// InitLibraryListView, because the list gets an item only for rows already marked as found. Each
// item carries its index into g_libraries instead of text, and OnLibraryGetDispInfo looks the text
// up in that shared table when the list asks for it. The collecting step also sets the provider's
// own version text.
std::array<LibraryRow, kLibraryRows> g_libraries{{
    {false, "telvo.dll", {}, {}, false},
    {false, "praven32.dll", {}, {}, false},
    {true, "telvo.dll", {}, {}, false},
    {true, "telvo64.dll", {}, {}, false},
    {true, "praven64.dll", {}, {}, false},
    {false, "vrid.dll", {}, {}, false},
}};
// Changes only when the provider's file version parses; a failed attempt keeps the earlier text.
std::string g_own_version;

namespace {

// The position of a name is its slot in VersionStrings, so kFileDescription (1) and kFileVersion
// (2) depend on this order.
constexpr const char *kStringNames[8] = {"CompanyName",    "FileDescription",  "FileVersion", "InternalName",
                                         "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};
// Later translations win over earlier ones.
constexpr const char *kTranslations[3] = {"040904E4", "040904B0", "080004B0"};

// The row's texts from the file, when it has version information with both of them.
void read_row(LibraryRow &row, const std::string &path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return;
    VersionStrings strings;
    if (!ReadVersionStrings(path.c_str(), &strings, size, &handle)) return;
    // ReadVersionStrings also returns 1 when it read nothing, so only these flags tell whether the
    // texts exist.
    if (!strings.present[kFileDescription] || !strings.present[kFileVersion]) return;
    row.description = strings.text[kFileDescription];
    row.version = strings.text[kFileVersion];
    row.found = true;
}

std::string directory(UINT (*get)(LPSTR, UINT)) {
    char buffer[MAX_PATH] = {};
    const UINT n = get(buffer, sizeof(buffer));
    // On success the count excludes the terminator; when the buffer is too small it is the size
    // needed, hence the test against the buffer's size.
    if (n == 0 || n >= sizeof(buffer)) return {};
    return buffer;
}

}  // namespace

// Returns 0 only when the block can't be allocated; callers must check the present flags for
// everything else.
int ReadVersionStrings(const char *path, VersionStrings *strings, DWORD size, DWORD *handle) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (!block) return 0;
    const BOOL read = GetFileVersionInfoA(path, 0, size, block.get());
    if (handle) *handle = 0;
    if (!read) return 1;  // nothing read: every slot stays as it was
    for (int i = 0; i < 8; ++i) {
        for (const char *translation : kTranslations) {
            const std::string query = std::string("\\StringFileInfo\\") + translation + "\\" + kStringNames[i];
            void *value = nullptr;
            UINT length = 0;
            if (VerQueryValueA(block.get(), query.c_str(), &value, &length) && length != 0 && value) {
                // The value points into the block, so it is copied before the block is freed on
                // return.
                strings->text[i] = static_cast<const char *>(value);
                strings->present[i] = true;
            }
        }
    }
    return 1;
}

void CollectLibraryVersions() {
    const std::string system = directory(GetSystemDirectoryA);
    for (LibraryRow &row : g_libraries) {
        // Cleared first, so that a library removed since the last call doesn't keep its old texts.
        row.description.clear();
        row.version.clear();
        row.found = false;
        // The directory follows the row's bitness, so telvo.dll can be listed twice, once from
        // each directory.
        if (row.is64 && !system.empty()) read_row(row, system + "\\" + row.file);
        const std::string wow64 = directory(GetSystemWow64DirectoryA);
        if (!row.is64 && !wow64.empty()) read_row(row, wow64 + "\\" + row.file);
    }

    const std::string own = system + "\\veska64.dll";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(own.c_str(), &handle);
    VersionStrings strings;
    int major = 0, minor = 0, patch = 0;
    // "1, 6, 9, 0" gives V1.6.9 and the fourth number is ignored; a text with dots stops after the
    // first number and is not used.
    if (size && ReadVersionStrings(own.c_str(), &strings, size, &handle) && strings.present[kFileVersion] &&
        std::sscanf(strings.text[kFileVersion].c_str(), "%d, %d, %d", &major, &minor, &patch) == 3) {
        char text[32];
        std::snprintf(text, sizeof(text), "V%d.%d.%d", major, minor, patch);
        g_own_version = text;
    }
}

int InitLibraryListView(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_LIBRARY_LIST);
    struct Column {
        const char *text;
        int width;
    };
    const Column columns[] = {{"Filename", 80}, {"Description", 225}, {"Version", 50}};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNA column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = columns[i].width;
        column.pszText = const_cast<LPSTR>(columns[i].text);
        column.iSubItem = i;
        SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    int next = 0;
    for (size_t row = 0; row < g_libraries.size(); ++row) {
        if (!g_libraries[row].found) continue;
        LVITEMA item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        // Items are numbered without gaps while lParam keeps the table index: if only rows 2 and 3
        // are found, items 0 and 1 carry 2 and 3.
        item.iItem = next++;
        item.pszText = LPSTR_TEXTCALLBACKA;
        item.lParam = static_cast<LPARAM>(row);
        if (SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)) == -1) return 0;
    }
    return 1;
}

void OnLibraryGetDispInfo(NMLVDISPINFOA *request) {
    const size_t row = static_cast<size_t>(request->item.lParam);
    if (row >= g_libraries.size() || !request->item.pszText || request->item.cchTextMax <= 0) return;
    const LibraryRow &r = g_libraries[row];
    const char *text = request->item.iSubItem == 0   ? r.file
                       : request->item.iSubItem == 1 ? r.description.c_str()
                       : request->item.iSubItem == 2 ? r.version.c_str()
                                                     : "";
    // Cuts a long text to the list's buffer and always terminates it.
    std::snprintf(request->item.pszText, static_cast<size_t>(request->item.cchTextMax), "%s", text);
}
