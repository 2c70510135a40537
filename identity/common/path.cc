/*
 * Paths of the identity files
 */

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <genode/host_path.h>

#include <identity/path.h>

using namespace Identity;

using Text = Genode::String<1024>;


Path Identity::config_path(Genode::Xml_node const &node, char const *name)
{
	Text const text = node.attribute_value(name, Text());
	return Path(text.string());
}


/* a path that stat cannot follow (a loop of links) is there, not missing */
static bool exists(char const *path)
{
	struct stat st;
	return ::stat(Platform::host_path(path).string(), &st) == 0
	    || (errno != ENOENT && errno != ENOTDIR);
}


/* "/a/b" -> "/a", "/a" -> "/" */
static Text parent_of(char const *path)
{
	char buffer[1024] { };
	std::strncpy(buffer, path, sizeof(buffer) - 1);

	char *last = std::strrchr(buffer, '/');
	if (!last)
		return Text("/");
	if (last == buffer)
		last[1] = 0;
	else
		last[0] = 0;
	return Text((char const *)buffer);
}


/*
 * Ancestors are created outermost first. Failures of mkdir are left to show
 * when a file in the directory is opened. Directories get owner access; with
 * no permission bits at all nobody but root could enter them.
 */
static void prepare_directory(char const *dir)
{
	if (exists(dir) || std::strcmp(dir, "/") == 0 || dir[0] == 0)
		return;

	prepare_directory(parent_of(dir).string());

	(void)::mkdir(Platform::host_path(dir).string(), 0700);
}


void Identity::create_parent_directories(Path const &path)
{
	prepare_directory(parent_of(path.string()).string());
}


bool Identity::file_exists(Path const &path)
{
	if (exists(path.string()))
		return true;

	create_parent_directories(path);
	return false;
}
