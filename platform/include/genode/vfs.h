/*
 * Virtual file system built from a 'vfs' configuration node
 *
 * Node types: <dir name="...">, <inline name="...">content</inline>, and
 * <host path="..."/>, which shows the entries of a host directory at its
 * place. The host directory is taken inside the component's root (see
 * Platform::host_path). Other node types are reported and skipped.
 */
#pragma once

#include <memory>
#include <genode/component.h>
#include <genode/heap.h>
#include <genode/xml_node.h>

namespace Platform { struct Vfs_dir; }

namespace Vfs {

	struct Env
	{
		virtual ~Env() { }
		virtual Genode::Env       &env()   = 0;
		virtual Genode::Allocator &alloc() = 0;
		virtual Platform::Vfs_dir const &root_dir() const = 0;
	};

	/* the framework's plug-in factory; no external plug-ins exist here */
	struct Global_file_system_factory { };

	class Simple_env : public Env
	{
		private:

			Genode::Env                        &_env;
			Genode::Allocator                  &_alloc;
			std::unique_ptr<Platform::Vfs_dir>  _root;

		public:

			Simple_env(Genode::Env &env, Genode::Allocator &alloc, Genode::Xml_node const &config);
			Simple_env(Genode::Env &env, Genode::Allocator &alloc, Genode::Xml_node const &config,
			           Global_file_system_factory &)
			: Simple_env(env, alloc, config) { }
			~Simple_env();

			Genode::Env       &env()   override { return _env; }
			Genode::Allocator &alloc() override { return _alloc; }
			Platform::Vfs_dir const &root_dir() const override { return *_root; }
	};
}
