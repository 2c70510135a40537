/*
 * Child program for init's tests: behaves as its inline config says
 *
 *   <config lines="2" exit="3" grandchild="yes" ignore_term="yes"/>
 *
 * prints 'lines' log lines (the last without line end), starts a sleeping
 * grandchild, ignores SIGTERM, and exits with 'exit' (or runs until killed).
 */

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

static std::string attr(std::string const &config, std::string const &name)
{
	size_t const pos = config.find(" " + name + "=\"");
	if (pos == std::string::npos) return "";
	size_t const start = pos + name.size() + 3;
	return config.substr(start, config.find('"', start) - start);
}

int main(int argc, char **argv)
{
	std::string rom_dir;
	for (int i = 1; i + 1 < argc; i++)
		if (!strcmp(argv[i], "--rom-dir")) rom_dir = argv[i + 1];

	std::ifstream in(rom_dir + "/config");
	std::stringstream ss;
	ss << in.rdbuf();
	std::string const config = ss.str();

	if (attr(config, "ignore_term") == "yes") signal(SIGTERM, SIG_IGN);

	if (attr(config, "grandchild") == "yes" && fork() == 0) {
		execl("/bin/sleep", "sleep", "300", (char *)nullptr);
		_exit(127);
	}

	int const lines = atoi(attr(config, "lines").c_str());
	for (int i = 1; i <= lines; i++)
		fprintf(stderr, i < lines ? "line %d\n" : "line %d", i);
	fflush(stderr);

	std::string const exit_value = attr(config, "exit");
	if (!exit_value.empty()) return atoi(exit_value.c_str());

	for (;;) pause();
}
