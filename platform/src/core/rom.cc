/*
 * ROM sessions
 */

#include <genode/rom.h>
#include <genode/log.h>
#include <platform/backend.h>

using namespace Genode;

// Keeps a local copy of a ROM module's content, fetched at construction and again by update(). A
// failed or empty fetch leaves it invalid, and xml() then yields an empty node instead of
// throwing.
Attached_rom_dataspace::Attached_rom_dataspace(Env &env, char const *label)
:
	_module(env.backend().open_rom(env, label))
{
	if (!_module) {
		error("could not open ROM session for \"", label, "\"");
		throw Service_denied();
	}
	update();
}

Attached_rom_dataspace::~Attached_rom_dataspace() { }

void Attached_rom_dataspace::update()
{
	std::string content;
	bool const valid = _module->fetch(content);
	_valid = valid && !content.empty();
	_content = _valid ? std::move(content) : std::string();
}

void Attached_rom_dataspace::sigh(Signal_context_capability sigh) { _module->sigh(sigh); }

Xml_node Attached_rom_dataspace::xml() const
{
	static char const empty[] = "<empty/>";
	if (_valid) {
		// The node points into _content, so the next update() invalidates it.
		try { return Xml_node(_content.data(), _content.size()); }
		catch (Xml_node::Invalid_syntax const &) { }
	}
	return Xml_node(empty, sizeof(empty) - 1);
}
