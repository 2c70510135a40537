/*
 * Command line of a component running on the run back end
 */

#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <platform/help.h>
#include "args.h"
#include "extensions.h"

using namespace Platform::Run;

// Turns a command line into Args for the run back end and builds the texts shown for help and for
// bad arguments. parse_args first looks for a request for help or version, then reads options in
// pairs with their values, and last checks the directories. Options that Platform::options() lists
// are accepted beside the built-in ones and handed to their own callbacks. Failures come back as
// false with a message in 'error'.
std::string Platform::Run::usage(char const *prog)
{
	std::string u = std::string("usage: ") + prog
	              + " --rom-dir DIR --report-dir DIR [--root DIR] [--hosts FILE]"
	                " [--rom LABEL=PATH]... [--report LABEL=PATH]...";
	for (auto const &o : Platform::options())
		u += " [--" + o.name + " " + o.value_help + "]...";
	return u;
}

std::string Platform::Run::help(char const *prog)
{
	std::string h = usage(prog) + "\n";
	if (char const *text = Platform::help_text()) h += std::string("\n") + text;
	h += "\nRun back end: ROM label L is the file DIR/L of --rom-dir or the PATH of"
	     " --rom L=PATH;\nreport label L goes to DIR/L of --report-dir or to --report L=PATH."
	     "\nSIGTERM or SIGINT: orderly stop, exit status 0. Bad arguments: exit status 2."
	     "\n--version: the version and the git revision it was built from.\n";
	return h;
}

static bool split_route(char const *value, std::string &label, std::string &path)
{
	// The first '=' separates the two, so a path may contain more of them: "a=b=c" gives label "a"
	// and path "b=c". An empty label or path is refused.
	char const *eq = std::strchr(value, '=');
	if (!eq || eq == value || !eq[1]) return false;
	label.assign(value, size_t(eq - value));
	path = eq + 1;
	return true;
}

static bool is_dir(std::string const &path)
{
	struct stat st;
	// stat follows symbolic links, so a link to a directory is accepted.
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Platform::Run::parse_args(int argc, char **argv, Args &args, std::string &error)
{
	bool rom_dir    = false;
	bool report_dir = false;

	// A pass of its own, so help and version work even beside bad arguments or without the
	// required directories.
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
			args.help = true;
			return true;
		}
		if (!std::strcmp(argv[i], "--version")) {
			args.version = true;
			return true;
		}
	}

	for (int i = 1; i < argc; i++) {
		std::string const opt = argv[i];
		if (opt.rfind("--", 0) != 0) {
			error = "unexpected argument '" + opt + "'";
			return false;
		}
		bool known = opt == "--rom-dir" || opt == "--report-dir" || opt == "--root"
		          || opt == "--hosts" || opt == "--rom" || opt == "--report";
		for (auto const &o : Platform::options())
			known = known || opt == "--" + o.name;
		if (!known) {
			error = "unknown option " + opt;
			return false;
		}
		if (i + 1 >= argc) {
			error = "missing value of " + opt;
			return false;
		}
		// Takes the value and steps past it, so a value starting with "--" is not read as an
		// option.
		char const *value = argv[++i];

		if (opt == "--rom-dir") {
			args.config.rom_dir = value;
			rom_dir = true;
		} else if (opt == "--report-dir") {
			args.config.report_dir = value;
			report_dir = true;
		} else if (opt == "--root") {
			args.config.root = value;
		} else if (opt == "--hosts") {
			args.hosts_file = value;
		} else if (opt == "--rom" || opt == "--report") {
			std::string label;
			std::string path;
			if (!split_route(value, label, path)) {
				error = "malformed route '" + std::string(value) + "'";
				return false;
			}
			(opt == "--rom" ? args.config.rom_routes : args.config.report_routes)[label] = path;
		} else {
			// Callbacks run during parsing, before later arguments are checked.
			for (auto const &o : Platform::options())
				if (opt == "--" + o.name)
					o.fn(value);
		}
	}

	if (!rom_dir || !report_dir) {
		error = "--rom-dir and --report-dir are required";
		return false;
	}
	if (args.config.rom_dir.empty() || args.config.report_dir.empty()) {
		error = "empty directory";
		return false;
	}
	if (!is_dir(args.config.root)) {
		error = "root '" + args.config.root + "' is not a directory";
		return false;
	}

	char real[PATH_MAX];
	// If the path cannot be resolved, root stays as given.
	if (realpath(args.config.root.c_str(), real)) args.config.root = real;
	return true;
}
