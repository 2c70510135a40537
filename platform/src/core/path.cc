/*
 * Path normalisation
 */

#include <string>
#include <vector>
#include <genode/path.h>

using namespace Genode;

// Turns a relative or untidy path into an absolute one without "." and ".." elements. The working
// directory and the path are split into one shared element list, which is then written out with a
// slash before each element.
static void _split(std::vector<std::string> &elements, char const *text)
{
	std::string curr;
	auto flush = [&] {
		if (curr.empty() || curr == ".") { curr.clear(); return; }
		// At the root, ".." has nothing to pop and is simply dropped.
		if (curr == "..") { if (!elements.empty()) elements.pop_back(); curr.clear(); return; }
		elements.push_back(curr);
		curr.clear();
	};
	for (char const *p = text; p && *p; p++) {
		if (*p == '/') flush(); else curr += *p;
	}
	flush();
}

void Genode::path_normalise(char *dst, size_t cap, char const *path, char const *pwd)
{
	std::vector<std::string> elements;
	// With pwd "/a/c" and path "../b", the ".." pops "c" and the result is "/a/b".
	if (!path || path[0] != '/') _split(elements, pwd ? pwd : "/");
	_split(elements, path);

	if (!cap) return;

	/* write straight into 'dst', cut to cap - 1 characters like copy_cstring */
	size_t n = 0;
	auto put = [&] (char c) { if (n + 1 < cap) dst[n++] = c; };
	for (auto const &e : elements) {
		put('/');
		for (char c : e) put(c);
	}
	if (elements.empty()) put('/');
	dst[n] = 0;
}

void Genode::path_strip_last_element(char *path)
{
	char *slash = std::strrchr(path, '/');
	if (!slash) { path[0] = '/'; path[1] = 0; return; }
	if (slash == path) slash[1] = 0;   /* parent of "/a" is "/" */
	else slash[0] = 0;
}
