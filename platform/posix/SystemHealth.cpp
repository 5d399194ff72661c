/*
 * Builds the findings that tell a user whether this computer lets them use the serial ports.
 * SystemHealth gathers what depends on the running user, root or dialout membership, into a
 * HealthRoots; SystemHealthUnder does the checks over those roots and the device paths. The udev
 * rule is read once, and its text decides both the access finding and the ModemManager one. Each
 * finding carries a verdict, a text and a remedy, which is empty when the verdict is good.
 */
#include "platform/SystemHealth.h"

#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <unistd.h>

#include "platform/posix/SystemRoots.h"

namespace platform {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The first process whose command name is `name`, as "<pid>"; empty when none runs.
std::string RunningProcess(const std::string& procRoot, const std::string& name) {
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return {};
    std::string found;
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Process directories have all-digit names; "self" or "sys" hold other characters and are
        // passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between readdir and this open; getline then fails and the search goes
        // on. The kernel cuts comm to 15 characters, so a longer name would never match; both
        // names searched for here fit.
        std::ifstream comm(procRoot + "/" + pid + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// The installed rule's path and text; empty path when no rule folder holds it. The folders in udev's order of
// precedence: a rule in /etc overrides the package's.
std::string FindRule(const std::vector<std::string>& ruleDirs, std::string& text) {
    for (const std::string& dir : ruleDirs) {
        std::ifstream rule(dir + "/" + UdevRuleName);
        if (!rule)
            continue;
        std::ostringstream all;
        all << rule.rdbuf();
        // An empty rule file gives an empty text but still a path: it counts as installed, yet no
        // keyword is found in it.
        text = all.str();
        return dir + "/" + UdevRuleName;
    }
    return {};
}

// The first ground that applies wins: a dialout member with the rule installed is told of the
// group only.
HealthFinding AccessFinding(const HealthRoots& roots, const std::string& rule, const std::string& ruleText) {
    if (roots.Root)
        return {true, "права на порты: программа работает от root", ""};
    if (roots.InDialout)
        return {true, "права на порты: пользователь в группе dialout", ""};
    if (!rule.empty() && Contains(ruleText, "uaccess"))
        return {true, "права на порты: правило udev " + rule + " даёт их пользователю за компьютером", ""};
    return {false, "права на порты: пользователь не в группе dialout, правила udev " + std::string(UdevRuleName) + " нет",
            "установите пакет kxservice (правило udev) или выполните sudo usermod -aG dialout $USER и войдите снова"};
}

} // namespace

std::vector<HealthFinding> SystemHealthUnder(const HealthRoots& roots, const std::vector<std::string>& devicePaths) {
    std::vector<HealthFinding> findings;
    std::string ruleText;
    const std::string rule = FindRule(roots.RuleDirs, ruleText);
    findings.push_back(AccessFinding(roots, rule, ruleText));
    // A missing rule is no failure by itself; the access finding above and the ModemManager check
    // below judge whether it matters.
    if (rule.empty())
        findings.push_back({true, "правило udev " + std::string(UdevRuleName) + " не установлено", ""});
    else
        findings.push_back({true, "правило udev: " + rule, ""});

    for (const std::string& path : devicePaths) {
        // access() asks for the permission without opening the device, so the line and its lock
        // stay untouched.
        if (roots.Root || access(path.c_str(), R_OK | W_OK) == 0)
            findings.push_back({true, path + ": открывается этим пользователем", ""});
        else
            findings.push_back({false, path + ": нет прав на чтение и запись",
                                "правило udev " + std::string(UdevRuleName) + " или группа dialout (см. выше)"});
    }

    const std::string modemManager = RunningProcess(roots.ProcRoot, "ModemManager");
    if (modemManager.empty())
        findings.push_back({true, "ModemManager не запущен", ""});
    else if (!rule.empty() && Contains(ruleText, "ID_MM_DEVICE_IGNORE"))
        findings.push_back({true, "ModemManager запущен (" + modemManager + "), правило udev велит ему не трогать МК", ""});
    else
        findings.push_back({false, "ModemManager запущен (" + modemManager + ") и может занять порт МК своим опросом",
                            "установите правило udev " + std::string(UdevRuleName) +
                                " (пакет kxservice) или остановите его: sudo systemctl stop ModemManager"});

    const std::string brltty = RunningProcess(roots.ProcRoot, "brltty");
    if (brltty.empty())
        findings.push_back({true, "brltty не запущен", ""});
    else
        findings.push_back({false, "brltty запущен (" + brltty + ") и забирает себе некоторые USB-адаптеры портов",
                            "если брайлевский дисплей не нужен: sudo apt remove brltty"});
    return findings;
}

std::vector<HealthFinding> SystemHealth(const std::vector<std::string>& devicePaths) {
    HealthRoots roots;
    roots.Root = geteuid() == 0;
    if (const group* dialout = getgrnam("dialout")) {
        // The first call only returns the count. The extra element keeps the size above 0 for a
        // user without supplementary groups, since size 0 would ask for the count again. With 3
        // groups the vector has 4 elements and n is 3.
        std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
        const int n = getgroups(static_cast<int>(groups.size()), groups.data());
        for (int i = 0; i < n; ++i)
            roots.InDialout = roots.InDialout || groups[static_cast<size_t>(i)] == dialout->gr_gid;
        // POSIX leaves open whether getgroups lists the effective group, so it is compared
        // separately.
        roots.InDialout = roots.InDialout || getegid() == dialout->gr_gid;
    }
    return SystemHealthUnder(roots, devicePaths);
}

} // namespace platform
