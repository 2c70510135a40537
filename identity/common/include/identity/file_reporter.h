/*
 * Report of the content of one identity file
 */

#pragma once

#include <genode/component.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/string.h>

#include <identity/exception.h>
#include <identity/noncopyable.h>

namespace Identity { class File_reporter; }

/*
 * Reads the file that the config attribute 'name' names and publishes its
 * bytes, zero-padded to a multiple of 4096 (at most 8192), as report 'name'.
 * The report stays published for the reporter's lifetime.
 */
class Identity::File_reporter : Noncopyable
{
	public:

		enum { BUFFER_SIZE = 8192, BLOCK = 4096 };

		using Name = Genode::String<64>;

		/* length of the report of a file of 'n' bytes */
		static std::size_t padded_length(std::size_t n)
		{
			return ((n + BLOCK - 1) / BLOCK) * BLOCK;
		}

	private:

		Genode::Reporter _reporter;

	public:

		File_reporter(Genode::Env &env, Genode::Attached_rom_dataspace &config, Name name);
};
