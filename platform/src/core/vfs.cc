/*
 * VFS tree, directories and read-only files
 */

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <genode/file.h>
#include <genode/host_path.h>
#include <genode/log.h>

namespace Platform {

	// Resolves paths in a tree built from XML, where several entries of one directory may be laid
	// over each other. build() turns the configuration into Vfs_dir nodes, and resolve() walks a
	// path through them and through host directories. Directory keeps only its path and resolves
	// it anew for its queries. Readonly_file resolves once when opened and then reads from inline
	// text or a host descriptor. Inline text is not copied on opening, so the tree must outlive
	// open files.
	struct Vfs_dir
	{
		// The kind decides which members carry data. build() initialises entries by position, so
		// the member order matters.
		struct Entry
		{
			enum Kind { DIR, INLINE, HOST } kind;
			std::string              name;      /* DIR, INLINE */
			std::string              content;   /* INLINE */
			std::string              host;      /* HOST: host directory */
			std::unique_ptr<Vfs_dir> dir;       /* DIR */
		};

		std::vector<Entry> entries;
	};
}

using namespace Genode;
using Platform::Vfs_dir;

namespace {

	/* a directory as seen through the VFS: the VFS nodes and host directories merged there */
	struct Source
	{
		// Null means that the directory is the one named by host.
		Vfs_dir const *dir;    /* or */
		std::string    host;
	};

	struct Resolved
	{
		enum { NONE, DIR, INLINE, HOST_FILE } kind = NONE;
		std::vector<Source> sources;          /* DIR */
		std::string const  *content = nullptr; /* INLINE */
		std::string         host;             /* HOST_FILE */
	};

	void build(Vfs_dir &dir, Xml_node const &node)
	{
		node.for_each_sub_node([&] (Xml_node const &sub) {
			using E = Vfs_dir::Entry;
			auto const name = sub.attribute_value("name", String<256>());
			if (sub.has_type("dir")) {
				auto d = std::make_unique<Vfs_dir>();
				build(*d, sub);
				dir.entries.push_back(E { E::DIR, name.string(), "", "", std::move(d) });
			} else if (sub.has_type("inline")) {
				dir.entries.push_back(E { E::INLINE, name.string(),
				                          std::string(sub.content_base(), sub.content_size()), "", nullptr });
			} else if (sub.has_type("host")) {
				auto const path = sub.attribute_value("path", String<1024>());
				// There is no name because the contents of the host directory appear directly in
				// dir, not below a subdirectory.
				dir.entries.push_back(E { E::HOST, "", "", Platform::host_path(path.string()).string(), nullptr });
			} else {
				// An unknown type is reported and left out; its siblings are still built.
				error("failed to create <", sub.type(), "> VFS node");
			}
		});
	}

	std::vector<std::string> elements(char const *path)
	{
		std::vector<std::string> result;
		std::string curr;
		for (char const *p = path; ; p++) {
			// The terminator flushes as well, so the last element needs no slash behind it. Empty
			// elements vanish: "/a//b/" gives "a" and "b".
			if (*p == '/' || !*p) { if (!curr.empty()) result.push_back(curr); curr.clear(); }
			else curr += *p;
			if (!*p) break;
		}
		return result;
	}

	// Follows the path one element at a time and keeps all directories that match so far. For
	// "/a/b" with a VFS directory "a" and a host directory that also contains "a", both become
	// sources and "b" is looked up in both. An empty path or "/" yields the root.
	Resolved resolve(Vfs_dir const &root, char const *path)
	{
		Resolved r;
		r.kind = Resolved::DIR;
		r.sources.push_back(Source { &root, "" });

		auto const elems = elements(path);
		for (size_t i = 0; i < elems.size(); i++) {
			std::string const &e = elems[i];
			bool const last = i + 1 == elems.size();
			Resolved next;

			auto host_child = [&] (std::string const &host_dir) {
				std::string const p = host_dir + "/" + e;
				struct stat st;
				if (stat(p.c_str(), &st) != 0) return;
				// Directories add up, whereas a file counts only as the final element and only if
				// no earlier file matched.
				if (S_ISDIR(st.st_mode)) next.sources.push_back(Source { nullptr, p });
				else if (last && next.kind == Resolved::NONE) { next.kind = Resolved::HOST_FILE; next.host = p; }
			};

			for (Source const &s : r.sources) {
				if (!s.dir) { host_child(s.host); continue; }
				for (auto const &entry : s.dir->entries) {
					switch (entry.kind) {
					case Vfs_dir::Entry::DIR:
						if (entry.name == e) next.sources.push_back(Source { entry.dir.get(), "" });
						break;
					case Vfs_dir::Entry::INLINE:
						if (entry.name == e && last && next.kind == Resolved::NONE) {
							next.kind = Resolved::INLINE; next.content = &entry.content; }
						break;
					case Vfs_dir::Entry::HOST:
						host_child(entry.host);
						break;
					}
				}
			}
			// A matching file takes precedence over directories of the same name.
			if (next.kind == Resolved::NONE && !next.sources.empty()) next.kind = Resolved::DIR;
			if (next.kind == Resolved::NONE) return next;
			if (!last && next.sources.empty()) return Resolved();
			r = std::move(next);
		}
		return r;
	}
}

Vfs::Simple_env::Simple_env(Genode::Env &env, Genode::Allocator &alloc, Xml_node const &config)
: _env(env), _alloc(alloc), _root(std::make_unique<Vfs_dir>())
{
	build(*_root, config);
}

Vfs::Simple_env::~Simple_env() { }

Directory::Path Directory::join(Path const &rel) const { return join(rel.string()); }

Directory::Path Directory::join(char const *rel) const
{
	// Doubled slashes do not matter here because elements() drops empty elements.
	return Path(String<2048>(_path, "/", rel).string());
}

Directory::Directory(Directory const &parent, Path const &rel)
: _vfs(parent._vfs), _path(parent.join(rel))
{
	if (resolve(_vfs.root_dir(), _path.string()).kind != Resolved::DIR)
		throw Nonexistent_directory();
}

bool Directory::file_exists(char const *rel) const
{
	auto const k = resolve(_vfs.root_dir(), join(rel).string()).kind;
	return k == Resolved::INLINE || k == Resolved::HOST_FILE;
}

bool Directory::directory_exists(char const *rel) const
{
	return resolve(_vfs.root_dir(), join(rel).string()).kind == Resolved::DIR;
}

size_t Directory::file_size(char const *rel) const
{
	Resolved r = resolve(_vfs.root_dir(), join(rel).string());
	if (r.kind == Resolved::INLINE) return r.content->size();
	struct stat st;
	if (r.kind == Resolved::HOST_FILE && stat(r.host.c_str(), &st) == 0) return size_t(st.st_size);
	// Reached for directories, missing paths and host files on which stat() fails.
	throw Nonexistent_file();
}

void Directory::_for_each_entry(void (*fn)(void *, Entry const &), void *ctx) const
{
	Resolved r = resolve(_vfs.root_dir(), _path.string());
	// Merges equal names from several sources into one entry and sorts them. A name counts as a
	// directory if at least one source has it as such.
	std::map<std::string, bool> names;
	auto host_dir = [&] (std::string const &host) {
		DIR *d = opendir(host.c_str());
		if (!d) return;
		while (dirent *de = readdir(d)) {
			std::string n = de->d_name;
			if (n == "." || n == "..") continue;
			struct stat st;
			bool const is_dir = stat((host + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
			names[n] = names[n] || is_dir;
		}
		closedir(d);
	};
	for (Source const &s : r.sources) {
		if (!s.dir) { host_dir(s.host); continue; }
		for (auto const &e : s.dir->entries) {
			if (e.kind == Vfs_dir::Entry::HOST) host_dir(e.host);
			else names[e.name] = names[e.name] || e.kind == Vfs_dir::Entry::DIR;
		}
	}
	for (auto const &[name, dir] : names) fn(ctx, Entry { String<256>(name.c_str()), dir });
}

// After a successful open, either content or fd is in use, not both. pos serves the sequential
// read() alone.
struct Readonly_file::Handle
{
	std::string const *content = nullptr;
	int fd = -1;
	size_t pos = 0;
	~Handle() { if (fd >= 0) close(fd); }
};

Readonly_file::Readonly_file(Directory const &dir, Directory::Path const &rel)
: _handle(std::make_unique<Handle>())
{
	Resolved r = resolve(dir.vfs().root_dir(), dir.join(rel).string());
	if (r.kind == Resolved::INLINE) { _handle->content = r.content; return; }
	if (r.kind == Resolved::HOST_FILE) {
		_handle->fd = open(r.host.c_str(), O_RDONLY | O_CLOEXEC);
		if (_handle->fd >= 0) return;
	}
	throw Open_failed();
}

Readonly_file::~Readonly_file() { }

size_t Readonly_file::read(At at, Byte_range_ptr const &dst) const
{
	if (_handle->content) {
		std::string const &c = *_handle->content;
		// Has to come before the subtraction below, which would wrap for a position behind the
		// end.
		if (at.value >= c.size()) return 0;
		size_t const n = std::min(dst.num_bytes, c.size() - at.value);
		memcpy(dst.start, c.data() + at.value, n);
		return n;
	}
	ssize_t n = pread(_handle->fd, dst.start, dst.num_bytes, off_t(at.value));
	// Errors and the end of the file both count as zero bytes.
	return n > 0 ? size_t(n) : 0;
}

size_t Readonly_file::read(char *dst, size_t bytes) const
{
	size_t const n = read(At { _handle->pos }, Byte_range_ptr(dst, bytes));
	// Advances by what was really read, so after a short read the next call continues at the right
	// place.
	_handle->pos += n;
	return n;
}
