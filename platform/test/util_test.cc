/*
 * Strings, paths, hex output, heap, slots, dictionary, depot paths,
 * session arguments
 */

#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <genode/avl_tree.h>
#include <genode/depot.h>
#include <genode/heap.h>
#include <genode/log.h>
#include <genode/path.h>
#include <genode/reconstructible.h>
#include <genode/session.h>
#include <platform/test_env.h>

using Genode::String;

// Checks the basic utilities on fixed inputs: bounded strings and paths, hex output, the heap with
// its quota, objects rebuilt in place, the ordered dictionary, depot paths and session arguments.
// Most tests are independent calls with expected results, several of them in tables. The heap,
// reconstructible and dictionary tests instead run a sequence in which each step depends on the
// state left by the one before, so their lines cannot be reordered freely.
TEST(String, holds_at_most_n_minus_one_characters)
{
	EXPECT_EQ(String<4>("abcdef"), "abc");
	EXPECT_EQ(String<4>("abc"), "abc");
	EXPECT_EQ(String<1>("abc"), "");
	EXPECT_EQ(String<4>("abcdef").length(), 4u);   /* three characters + terminator */
	// The terminator counts, so an empty string has length 1, while valid() asks for at least one
	// character.
	EXPECT_EQ(String<8>().length(), 1u);
	EXPECT_FALSE(String<8>().valid());
	EXPECT_FALSE(String<8>("").valid());
	EXPECT_TRUE(String<8>("x").valid());

	EXPECT_EQ(String<32>("a", 1, "-", -2, ' ', true), "a1--2 true");
	// Output stops at the limit even in the middle of a number: five characters hold "abc" and the
	// first two digits.
	EXPECT_EQ(String<6>("abc", 12345), "abc12");
	// The second argument of Cstring limits how much is taken, here "he".
	EXPECT_EQ(String<16>(String<4>("xyz"), Genode::Cstring("hello", 2)), "xyzhe");

	EXPECT_TRUE(String<8>("abc") == String<16>("abc"));
	EXPECT_TRUE(String<8>("abc") != "abd");
	EXPECT_TRUE(String<8>("ab") < String<8>("abc"));
	// With signed characters \xff would be -1 and sort before 'a'. As an unsigned value it is 255
	// and comes after 97.
	EXPECT_TRUE(String<8>("\xff") > String<8>("a"));   /* unsigned order */

	char buf[4];
	Genode::copy_cstring(buf, "abcdef", sizeof(buf));
	EXPECT_STREQ(buf, "abc");
}

TEST(Hex, prefix_and_padding)
{
	struct Case { String<32> got; char const *expect; };
	// Padding fills up to the width of the argument's type, two digits for uint8_t and eight for
	// uint32_t. A negative int is shown as the bit pattern of its own width, not widened to 64
	// bits.
	Case const cases[] = {
		{ String<32>(Genode::Hex(0x2a)),                                                   "0x2a" },
		{ String<32>(Genode::Hex(0x2a, Genode::Hex::OMIT_PREFIX)),                         "2a" },
		{ String<32>(Genode::Hex(0x5u, Genode::Hex::OMIT_PREFIX, Genode::Hex::NO_PAD)),     "5" },
		{ String<32>(Genode::Hex((Genode::uint8_t)5, Genode::Hex::OMIT_PREFIX, Genode::Hex::PAD)), "05" },
		{ String<32>(Genode::Hex((Genode::uint32_t)0x2a, Genode::Hex::PREFIX, Genode::Hex::PAD)),  "0x0000002a" },
		{ String<32>(Genode::Hex(-1)),                                                     "0xffffffff" },
		{ String<32>(Genode::Hex(0)),                                                      "0x0" },
	};
	for (Case const &c : cases) EXPECT_EQ(c.got, c.expect);
}

TEST(Path, normalisation_and_parent)
{
	struct Case { char const *in; char const *expect; };
	Case const cases[] = {
		{ "", "/" }, { "/", "/" }, { "a", "/a" }, { "a/b/", "/a/b" }, { "//a///b", "/a/b" },
		{ "/a/./b/../c", "/a/c" }, { "/..", "/" }, { "etc/azure/key", "/etc/azure/key" },
	};
	for (Case const &c : cases) EXPECT_STREQ(Genode::Path<64>(c.in).string(), c.expect) << c.in;

	// The second argument is the directory against which a relative path is resolved.
	EXPECT_STREQ(Genode::Path<64>("b", "/a").string(), "/a/b");

	Genode::Path<64> p("/a/b");
	p.strip_last_element(); EXPECT_STREQ(p.string(), "/a");
	// Stripping ends at the root, which stays "/" however often the call is repeated.
	p.strip_last_element(); EXPECT_STREQ(p.string(), "/");
	p.strip_last_element(); EXPECT_STREQ(p.string(), "/");

	Genode::Path<64> q("/dev/baseboard/serialno");
	EXPECT_STREQ(q.last_element(), "serialno");
	EXPECT_FALSE(q.has_single_element());
	EXPECT_TRUE(Genode::Path<64>("/x").has_single_element());
	q.append_element("more");
	EXPECT_STREQ(q.string(), "/dev/baseboard/serialno/more");

	/* bounded: at most N-1 characters */
	EXPECT_STREQ(Genode::Path<6>("abcdefgh").string(), "/abcd");
}

TEST(Heap, quota_refuses_and_frees)
{
	Platform::Test::Env env;
	Genode::Heap heap(env.ram(), env.rm(), 100);
	void *a = heap.alloc(60);
	EXPECT_EQ(heap.consumed(), 60u);
	// 60 + 41 = 101 exceeds the quota of 100 by one. Neither refused request may be charged, as
	// the 40 bytes allocated next fit exactly.
	EXPECT_THROW(heap.alloc(41), Genode::Out_of_ram);
	EXPECT_EQ(heap.try_alloc(41), nullptr);
	void *b = heap.alloc(40);
	heap.free(a, 60);
	EXPECT_EQ(heap.consumed(), 40u);
	// Freeing the first block left 40 in use, so another 60 just reaches the quota.
	EXPECT_NE(heap.try_alloc(60), nullptr);   /* freed memory can be used again */
	// Makes room again for the object allocated below, since the quota was used up.
	heap.free(b, 40);

	struct Obj { int &dtors; Obj(int &d) : dtors(d) { } ~Obj() { dtors++; } };
	int dtors = 0;
	Obj *o = new (heap) Obj(dtors);
	// Runs the destructor and returns the memory to the heap it came from, which must be the one
	// used for new.
	Genode::destroy(heap, o);
	EXPECT_EQ(dtors, 1);
	/* the remaining 60-byte block is released with the heap (sanitizer checks) */
}

TEST(Reconstructible, construct_destruct_and_rebuild)
{
	// Construction logs the value and destruction its negative, so a single list shows both order
	// and pairing.
	struct Obj { std::vector<int> &log; int v; Obj(std::vector<int> &l, int v) : log(l), v(v) { log.push_back(v); }
	             ~Obj() { log.push_back(-v); } };
	std::vector<int> log;
	{
		Genode::Constructible<Obj> c;
		EXPECT_FALSE(c.constructed());
		// Access before construction throws and does not touch the unused storage.
		EXPECT_THROW((void)c->v, Genode::Reconstructible<Obj>::Deref_unconstructed_object);
		c.construct(log, 1);
		c.construct(log, 2);                /* the old object goes first */
		EXPECT_EQ(c->v, 2);
		Genode::Reconstructible<Obj> r(log, 3);
		EXPECT_TRUE(r.constructed());
		// Logs -3 right away. At the end of the scope r is already empty, so only -2 from c
		// follows.
		r.destruct();
	}
	EXPECT_EQ(log, (std::vector<int> { 1, -1, 2, 3, -3, -2 }));
}

TEST(Dictionary, byte_wise_unsigned_order_and_lookup)
{
	using Name = String<32>;
	struct Item : Genode::Dictionary<Item, Name>::Element
	{
		using Genode::Dictionary<Item, Name>::Element::Element;
	};
	Genode::Dictionary<Item, Name> dict;

	// Elements enter the dictionary on construction and leave it on destruction. They are held by
	// pointer so that their addresses stay fixed while the vector grows.
	std::vector<std::unique_ptr<Item>> items;
	// A fixed seed gives the same names on every run.
	std::mt19937 rng(1);
	std::vector<std::string> names = { "b", "a", "ab", "\xc3\xa4", "B", "a/pkg/x", "", "zz", "a/pkg" };
	// The index at the end keeps names unique even if a random number repeats.
	for (int i = 0; i < 200; i++) names.push_back("n" + std::to_string(rng() % 100000) + "_" + std::to_string(i));
	for (auto const &n : names) items.push_back(std::make_unique<Item>(dict, Name(n.c_str())));

	using Not_unique = Genode::Dictionary<Item, Name>::Name_not_unique;
	// The rejected element must leave nothing behind, which the comparison of the full order below
	// confirms.
	EXPECT_THROW(Item(dict, Name("ab")), Not_unique);

	std::vector<std::string> order;
	dict.for_each([&] (Item const &i) { order.push_back(i.name.string()); });
	std::vector<std::string> expect = names;
	// Compares bytes as unsigned, so the name starting with \xc3 sorts after "zz" and the empty
	// name comes first.
	std::sort(expect.begin(), expect.end(), [] (std::string const &a, std::string const &b) {
		return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
			[] (char x, char y) { return (unsigned char)x < (unsigned char)y; }); });
	EXPECT_EQ(order, expect);

	/* remove every other element, the rest stays ordered and found */
	for (size_t i = 0; i < items.size(); i += 2) items[i].reset();
	for (size_t i = 0; i < items.size(); i++)
		EXPECT_EQ(dict.exists(Name(names[i].c_str())), i % 2 == 1) << names[i];
	order.clear();
	dict.for_each([&] (Item const &i) { order.push_back(i.name.string()); });
	EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [] (std::string const &a, std::string const &b) {
		return Genode::strcmp(a.c_str(), b.c_str()) < 0; }));
	EXPECT_EQ(order.size(), items.size() / 2);

	bool found = false;
	// For a missing name the second function is called instead of the first, so 'found' stays
	// false.
	dict.with_element(Name("b"), [&] (Item &) { found = true; }, [] { });
	EXPECT_FALSE(found);    /* "b" was at index 0 */
	dict.with_element(Name("a"), [&] (Item &i) { found = (i.name == "a"); }, [] { });
	EXPECT_TRUE(found);
}

TEST(Depot_archive, path_elements)
{
	using A = Depot::Archive;
	EXPECT_EQ(A::user("genodelabs/pkg/wm/2024-01-01"), "genodelabs");
	EXPECT_EQ(A::type("genodelabs/pkg/wm/2024-01-01"), A::PKG);
	EXPECT_EQ(A::name("genodelabs/pkg/wm/2024-01-01"), "wm");
	EXPECT_EQ(A::version("genodelabs/pkg/wm/2024-01-01"), "2024-01-01");
	EXPECT_EQ(A::type("u/image/name"), A::IMAGE);
	EXPECT_EQ(A::type("u/src/x/1"), A::SRC);
	EXPECT_EQ(A::type("u/raw/x/1"), A::RAW);
	// An image path has no fourth element, and a missing element gives an empty string, not an
	// exception.
	EXPECT_EQ(A::version("u/image/name"), "");
	EXPECT_EQ(A::name("u"), "");
	// The type has no such neutral result, so an unknown or absent one throws.
	EXPECT_THROW(A::type("u/bin/x"), A::Unknown_archive_type);
	EXPECT_THROW(A::type("u"), A::Unknown_archive_type);
	// The element has to match as a whole: "pkgs" is not accepted for beginning with "pkg".
	EXPECT_THROW(A::type("u/pkgs/x/1"), A::Unknown_archive_type);
}

TEST(Session_args, label_and_numbers)
{
	char const *args = "ram_quota=8K, label=\"init -> agent -> state\", buffer_size=5000, hex=0x10, big=2M, bad=12q";
	EXPECT_EQ(Genode::label_from_args(args), "init -> agent -> state");
	// The last element is what follows the last " -> ". A label without that separator is returned
	// whole.
	EXPECT_EQ(Genode::label_from_args(args).last_element(), "state");
	EXPECT_EQ(Genode::Session_label("plain").last_element(), "plain");
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "buffer_size").ulong_value(0), 5000u);
	// K multiplies by 1024, so 8K gives 8192, and M by 1024 * 1024.
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "ram_quota").ulong_value(0), 8192u);
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "hex").ulong_value(0), 16u);
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "big").ulong_value(0), 2u << 20);
	// The trailing q spoils the whole number, so the default 7 is returned and not the 12 in front
	// of it.
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "bad").ulong_value(7), 7u);
	EXPECT_EQ(Genode::Arg_string::find_arg(args, "missing").ulong_value(3), 3u);
	// A negative number gives the default instead of wrapping to a huge unsigned value.
	EXPECT_EQ(Genode::Arg_string::find_arg("buffer_size=-5", "buffer_size").ulong_value(0), 0u);
}
