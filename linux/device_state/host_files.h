/*
 * Reading the machine's small text files (/proc, /sys, /etc) inside the
 * component's root, and texts made fit for attribute values
 */

#pragma once

#include <genode/host_path.h>
#include <genode/xml_generator.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Device_state {

	/* the file's content, at most 'max' bytes; nothing when it cannot be read */
	inline std::optional<std::string> read_host_file(std::string const &path, size_t max = 1 << 16)
	{
		std::ifstream in(Platform::host_path(path.c_str()).string(), std::ios::binary);
		if (!in) return std::nullopt;
		std::string text(max, '\0');
		in.read(text.data(), (std::streamsize)max);
		text.resize((size_t)in.gcount());
		if (in.bad()) return std::nullopt;
		return text;
	}

	/* where the value of the line "<key>..." starts, npos without such a line */
	inline size_t value_of_line(std::string const &text, std::string const &key)
	{
		size_t const at = text.rfind(key, 0) == 0 ? 0 : text.find("\n" + key);
		if (at == std::string::npos) return at;
		return at + key.size() + (at == 0 ? 0 : 1);
	}

	inline std::string first_line(std::string const &text)
	{
		return text.substr(0, text.find('\n'));
	}

	/*
	 * An outside text (a modem's operator name, a release name) as an
	 * attribute value: control characters and the characters XML gives a
	 * meaning dropped, at most 'max' bytes, cut at a character boundary
	 */
	inline std::string attribute_text(std::string const &text, size_t max = 100)
	{
		std::string out;
		for (unsigned char c : text) {
			if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'')
				continue;
			out += (char)c;
		}
		if (out.size() > max) {
			size_t cut = max;
			while (cut > 0 && ((unsigned char)out[cut] & 0xc0) == 0x80) cut--;
			out.resize(cut);
		}
		return out;
	}

	/* the document of 'fn' as text, however large */
	template <typename FN>
	std::string xml_document(char const *type, FN const &fn)
	{
		for (size_t size = 4096; ; size *= 2) {
			std::vector<char> buf(size);
			try {
				Genode::Xml_generator xml(buf.data(), buf.size(), type, [&] { fn(xml); });
				return std::string(buf.data(), xml.used()) + "\n";
			}
			catch (Genode::Xml_generator::Buffer_exceeded const &) { }
		}
	}
}
