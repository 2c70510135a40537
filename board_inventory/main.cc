/*
 * Reports the board's product name, options and serial number once at start
 */

#include <genode/component.h>
#include <genode/file.h>
#include <genode/heap.h>
#include <genode/log.h>
#include <genode/reporter.h>
#include <genode/rom.h>
#include <genode/vfs.h>

#include <platform/help.h>

#include "serial_number.h"

#include <string>

namespace Platform_inventory {

	using namespace Genode;

	using Item_value = String<256>;

	void gen_item_node(Xml_generator &xml, char const *name, Item_value const &value);

	struct Main;
}


/*
 * Board files may hold any text: '&' and '<' are written as references so
 * that the report stays well-formed (the generator takes care of '"')
 */
void Platform_inventory::gen_item_node(Xml_generator &xml, char const *name,
                                       Item_value const &value)
{
	// Grows as needed, because a reference is longer than its character: sixteen '&' become 80
	// characters.
	std::string text;
	for (char const *c = value.string(); *c; c++) {
		switch (*c) {
		case '&': text += "&amp;"; break;
		case '<': text += "&lt;";  break;
		default:  text += *c;
		}
	}

	xml.node("item", [&] {
		xml.attribute("name",  name);
		xml.attribute("value", text.c_str());
	});
}


struct Platform_inventory::Main
{
	// Room for one text file's content; bytes of a longer file beyond the sixteenth are not read.
	enum { TEXT_BYTES = 16 };

	Env &_env;

	Heap _heap { _env.ram(), _env.rm() };

	Attached_rom_dataspace _config { _env, "config" };

	// The members from here on depend on declaration order: this one needs the heap and the
	// configuration, and the root directory needs this one. Without a <vfs> node the construction
	// of Main fails.
	Vfs::Simple_env _vfs_env { _env, _heap, _config.xml().sub_node("vfs") };

	Directory _root_dir { _vfs_env };

	Expanding_reporter _reporter { _env, "platform_inventory", "platform_inventory" };

	void _read_file(char *buffer, size_t size, char const *path);

	/* text up to the first zero byte, the buffer need not hold one */
	static Item_value _text(char const (&buffer)[TEXT_BYTES])
	{
		return Item_value(Cstring(buffer, TEXT_BYTES));
	}

	Main(Env &env) : _env(env)
	{
		// The zero bytes matter: a missing serial file is reported as "0000-000", and a short one
		// has zeros in its higher bytes.
		unsigned char serial[SERIAL_BYTES] { };
		char product_name[TEXT_BYTES] { };
		char options[TEXT_BYTES] { };

		_read_file((char *)serial, sizeof(serial), "/dev/baseboard/serialno");
		_read_file(product_name, sizeof(product_name), "/dev/baseboard/product_name");
		_read_file(options, sizeof(options), "/dev/baseboard/options");

		_reporter.generate([&] (Xml_generator &xml) {
			gen_item_node(xml, "product_name-board", _text(product_name));
			gen_item_node(xml, "options-board",      _text(options));
			// The file holds the least significant byte first, so 12 34 56 78 9a bc comes out as
			// "bc9a785-63412", with byte 2 (56) split around the dash.
			gen_item_node(xml, "serialno-board",     Item_value(serial_number(serial)));
		});

		// Logged after the report is generated, so whoever sees this line can expect the report.
		log("platform_inventory for IoT gateway started");
	}
};


/*
 * A file that cannot be opened leaves the buffer as it is: zero bytes
 */
void Platform_inventory::Main::_read_file(char *buffer, size_t size, char const *path)
{
	try {
		Readonly_file const file { _root_dir, Directory::Path(path) };

		// A read may return fewer bytes than wanted, so reading goes on until the buffer is full
		// or the file ends.
		size_t offset = 0;
		while (offset < size) {
			size_t const wanted = size - offset;
			size_t const n = file.read(Readonly_file::At { offset },
			                           Byte_range_ptr(buffer + offset, wanted));
			if (n == 0)
				break;
			// Checked before the offset moves: past 'size', the unsigned 'size - offset' would
			// wrap to a huge count.
			if (n > wanted) {
				error("read beyond buffer size");
				break;
			}
			offset += n;
		}
	}
	catch (Readonly_file::Open_failed const &) {
		// Logged but not passed on, so the remaining files are still read and the report still
		// appears.
		error("failed to open file '", path, "'");
	}
}


static Platform::Help const help {
	"board_inventory: reads the board's product name, options and serial\n"
	"number once at start and reports them.\n"
	"\n"
	"Reads ROMs:\n"
	"  config            read once at start; its <vfs> node is the file system\n"
	"Files (in that file system):\n"
	"  /dev/baseboard/product_name, /dev/baseboard/options, /dev/baseboard/serialno\n"
	"Writes reports:\n"
	"  platform_inventory   <platform_inventory> with the three items\n"
	"Exit status: 0 on SIGTERM/SIGINT, 1 when construction fails.\n"
};


void Component::construct(Genode::Env &env)
{
	// Static, because the object has to outlive this call.
	static Platform_inventory::Main main(env);
}
