// The process's cgroups, and what the machine and its memory cgroups can still give it
// (memory_check.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory_check.h"

namespace memory {

namespace {

constexpr uint64_t KiB = 1024;

// The number at the start of `text`, or noBound when it starts with none ("max").
uint64_t numberAt(const char* text) {
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return end == text ? noBound : value;
}

// The number after `name` in the file `path` of lines "NAME NUMBER" (memory.stat) or
// "NAME: NUMBER kB" (meminfo); noBound when the file or the line is missing.
uint64_t fieldIn(const std::string& path, const std::string& name) {
    for (const std::string& line : linesOf(path)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            (line[name.size()] == ' ' || line[name.size()] == ':'))
            return numberAt(line.c_str() + name.size() + 1);
    }
    return noBound;
}

// Whether the comma-separated `list` (of controllers, or of mount options) holds `name`.
bool lists(const std::string& list, const std::string& name) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// Field `n` (from 0) of the blank-separated `line`; empty when it has fewer.
std::string fieldOf(const std::string& line, int n) {
    size_t start = line.find_first_not_of(' ');
    for (int i = 0; i < n && start != std::string::npos; i++)
        start = line.find_first_not_of(' ', line.find(' ', start));
    if (start == std::string::npos) return "";
    return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return lines;
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, file)) != -1;)
        lines.emplace_back(line, static_cast<size_t>(length) - (line[length - 1] == '\n' ? 1 : 0));
    free(line);
    fclose(file);
    return lines;
}

uint64_t numberIn(const std::string& path) {
    std::vector<std::string> lines = linesOf(path);
    return lines.empty() ? noBound : numberAt(lines[0].c_str());
}

CgroupPlace cgroupPlace(const std::string& controller, const MemoryFiles& files) {
    const bool v2 = controller.empty();
    // /proc/self/cgroup: "ID:CONTROLLERS:PATH", with ID 0 and no controllers for v2.
    std::string path;
    for (const std::string& line : linesOf(std::string(files.proc) + "/self/cgroup")) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        bool wanted = v2 ? line.compare(0, second + 1, "0::") == 0
                         : lists(line.substr(first + 1, second - first - 1), controller);
        if (wanted && path.empty()) path = line.substr(second + 1);
    }
    if (path.empty()) return {};

    // /proc/self/mountinfo: "ID PARENT DEVICE ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE
    // SUPER_OPTIONS". The mount shows the hierarchy from its directory ROOT down, so the
    // cgroup lies MOUNT_POINT/(PATH less ROOT) when ROOT leads PATH.
    CgroupPlace place;
    for (const std::string& line : linesOf(std::string(files.proc) + "/self/mountinfo")) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || !place.mount.empty()) continue;
        std::string type = fieldOf(line.substr(dash + 3), 0);
        std::string superOptions = fieldOf(line.substr(dash + 3), 2);
        bool wanted = v2 ? type == "cgroup2" : type == "cgroup" && lists(superOptions, controller);
        std::string root = fieldOf(line, 3) == "/" ? "" : fieldOf(line, 3);
        bool inside = path.compare(0, root.size(), root) == 0 &&
                      (path.size() == root.size() || path[root.size()] == '/');
        if (wanted && inside) {
            place.mount = std::string(files.root) + fieldOf(line, 4);
            place.cgroup = place.mount + path.substr(root.size());
        }
    }
    while (place.cgroup.size() > place.mount.size() && place.cgroup.back() == '/')
        place.cgroup.pop_back();
    return place;
}

MemoryCgroup memoryCgroup(const MemoryFiles& files) {
    CgroupPlace v2 = cgroupPlace("", files);
    std::vector<std::string> controllers = linesOf(v2.cgroup + "/cgroup.controllers");
    if (!v2.mount.empty() && !controllers.empty() &&
        (" " + controllers[0] + " ").find(" memory ") != std::string::npos)
        return {v2, true};
    CgroupPlace v1 = cgroupPlace("memory", files);
    if (!v1.mount.empty() && numberIn(v1.cgroup + "/memory.limit_in_bytes") != noBound)
        return {v1, false};
    return {};
}

uint64_t cgroupRoom(const CgroupPlace& place, bool v2) {
    if (place.mount.empty()) return noBound;
    uint64_t room = noBound;
    // From the cgroup up to the mount's directory, the last one read.
    for (std::string level = place.cgroup;;) {
        uint64_t limit = numberIn(level + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        if (limit != noBound) {
            uint64_t used = numberIn(level + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
            const std::string stat = level + "/memory.stat";
            uint64_t inactive = fieldIn(stat, v2 ? "inactive_file" : "total_inactive_file");
            uint64_t active = fieldIn(stat, v2 ? "active_file" : "total_active_file");
            uint64_t droppable =
                (inactive == noBound ? 0 : inactive) + (active == noBound ? 0 : active);
            uint64_t kept = used == noBound ? 0 : used > droppable ? used - droppable : 0;
            room = std::min(room, limit > kept ? limit - kept : 0);
        }
        if (level.size() <= place.mount.size()) return room;
        level.resize(level.rfind('/'));
    }
}

uint64_t room(const MemoryFiles& files) {
    const std::string meminfo = std::string(files.proc) + "/meminfo";
    uint64_t available = fieldIn(meminfo, "MemAvailable");
    uint64_t swapFree = fieldIn(meminfo, "SwapFree");
    uint64_t machine =
        available == noBound || swapFree == noBound ? noBound : (available + swapFree) * KiB;
    return std::min({machine, cgroupRoom(cgroupPlace("memory", files), false),
                     cgroupRoom(cgroupPlace("", files), true)});
}

}  // namespace memory
