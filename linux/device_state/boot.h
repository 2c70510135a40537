/*
 * The text of the last boot: its time and, where the kernel tells it, why
 *
 *   "2024-05-01T08:00:00Z"            the time only
 *   "2024-05-01T08:00:00Z watchdog"   a watchdog reset the machine
 *   "2024-05-01T08:00:00Z panic"      the kernel panicked (a pstore record)
 *
 * The time is the kernel's boot time ("btime" of /proc/stat, else the
 * clock minus /proc/uptime), UTC. The agent sends at most 32 characters.
 */

#pragma once

#include "host_files.h"

#include <ctime>
#include <dirent.h>
#include <optional>
#include <string>

namespace Device_state {

	inline std::optional<time_t> boot_time()
	{
		if (auto const stat = read_host_file("/proc/stat")) {
			size_t const at = value_of_line(*stat, "btime ");
			if (at != std::string::npos) {
				long long const t = atoll(stat->c_str() + at);
				if (t > 0) return (time_t)t;
			}
		}
		if (auto const uptime = read_host_file("/proc/uptime")) {
			double const up = atof(uptime->c_str());
			if (up > 0) return time(nullptr) - (time_t)up;
		}
		return std::nullopt;
	}

	/* bits of a watchdog's bootstatus (linux/watchdog.h) */
	enum { WATCHDOG_OVERHEAT = 0x0001, WATCHDOG_CARDRESET = 0x0020 };

	inline std::string boot_reason()
	{
		/* a panic or oops of the boot before, kept by pstore */
		if (DIR *dir = opendir(Platform::host_path("/sys/fs/pstore").string())) {
			std::string reason;
			while (dirent const *e = readdir(dir)) {
				std::string const name = e->d_name;
				if (name.rfind("dmesg-", 0) != 0) continue;
				auto const record = read_host_file("/sys/fs/pstore/" + name, 256);
				if (!record) continue;
				if (record->rfind("Panic", 0) == 0) { reason = "panic"; break; }
				if (record->rfind("Oops", 0) == 0)  reason = "oops";
			}
			closedir(dir);
			if (!reason.empty()) return reason;
		}

		/* a watchdog that reset the machine says so in its boot status */
		if (DIR *dir = opendir(Platform::host_path("/sys/class/watchdog").string())) {
			unsigned long status = 0;
			while (dirent const *e = readdir(dir)) {
				if (e->d_name[0] == '.') continue;
				if (auto const s = read_host_file(std::string("/sys/class/watchdog/") + e->d_name + "/bootstatus", 64))
					status |= strtoul(s->c_str(), nullptr, 0);
			}
			closedir(dir);
			if (status & WATCHDOG_CARDRESET) return "watchdog";
			if (status & WATCHDOG_OVERHEAT)  return "overheat";
		}
		return "";
	}

	/* nothing when the boot time is not known */
	inline std::optional<std::string> lastboot_text()
	{
		auto const t = boot_time();
		if (!t) return std::nullopt;
		tm utc { };
		if (!gmtime_r(&*t, &utc)) return std::nullopt;
		char buf[32];
		strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &utc);
		std::string const reason = boot_reason();
		return reason.empty() ? std::string(buf) : std::string(buf) + " " + reason;
	}
}
