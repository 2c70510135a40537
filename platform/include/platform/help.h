/*
 * What "--help" of a program prints after its usage line, and what its
 * "--version" prints
 *
 * A program says there what it reads (ROM labels, configuration attributes)
 * and writes (report labels, files), one line each. It defines the text
 * once, at namespace scope of its entry file:
 *
 *   static Platform::Help const help { "Reads ROMs:\n  config ...\n" };
 */
#pragma once

namespace Platform {

	struct Help
	{
		explicit Help(char const *text);
	};

	/* the program's text, nullptr if it defines none */
	char const *help_text();

	/* the project version and the git revision built from: "0.1.0 (git 1a2b3c4d5e6f)" */
	char const *version();

	/* the line "--version" prints: "<program> <version>", the program without its directory */
	void print_version(char const *argv0);
}
