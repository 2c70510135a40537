/*
 * AVL tree and a dictionary on top of it
 *
 * Avl_node<NT> requires 'bool NT::higher(NT const *other) const', true when
 * 'other' belongs into the right subtree of this node.
 */
#pragma once

#include <genode/string.h>
#include <genode/exception.h>

namespace Genode {

	/* Keeps nodes sorted in a height-balanced tree whose links live inside the nodes, so it
	   neither allocates nor frees them. Insertion and removal change links locally and then walk
	   up to the root to restore heights and balance. Dictionary builds on this with elements that
	   enter the tree in their constructor and leave it in their destructor. */
	template <typename NT> class Avl_tree;

	template <typename NT>
	class Avl_node
	{
		private:

			friend class Avl_tree<NT>;

			NT      *_child[2] { nullptr, nullptr };
			NT      *_parent = nullptr;
			/* A leaf has height 1 and an empty subtree 0. */
			int      _height = 1;

		public:

			enum Side { LEFT = 0, RIGHT = 1 };

			NT *child(Side side) const { return _child[side]; }
			NT *child(bool side) const { return _child[side ? 1 : 0]; }
	};

	template <typename NT>
	class Avl_tree
	{
		private:

			NT *_root = nullptr;

			static Avl_node<NT> &_n(NT *n) { return *static_cast<Avl_node<NT> *>(n); }
			static int _height(NT *n) { return n ? _n(n)._height : 0; }

			static void _update(NT *n)
			{
				int l = _height(_n(n)._child[0]), r = _height(_n(n)._child[1]);
				_n(n)._height = 1 + (l > r ? l : r);
			}

			void _replace_child(NT *parent, NT *old_child, NT *new_child)
			{
				/* A node without a parent is the root, so the tree's own pointer changes instead
				   of a child link. */
				if (!parent) _root = new_child;
				else if (_n(parent)._child[0] == old_child) _n(parent)._child[0] = new_child;
				else _n(parent)._child[1] = new_child;
				if (new_child) _n(new_child)._parent = parent;
			}

			/* rotates so that n's child on 'side' becomes n's parent */
			void _rotate(NT *n, int side)
			{
				NT *c = _n(n)._child[side];
				NT *inner = _n(c)._child[!side];
				/* Must come first, while n's parent link still names the node above. */
				_replace_child(_n(n)._parent, n, c);
				_n(n)._child[side] = inner;
				if (inner) _n(inner)._parent = n;
				_n(c)._child[!side] = n;
				_n(n)._parent = c;
				/* n now lies below c, so its height has to be right before c's is computed from
				   it. */
				_update(n);
				_update(c);
			}

			void _rebalance(NT *n)
			{
				while (n) {
					_update(n);
					int bal = _height(_n(n)._child[1]) - _height(_n(n)._child[0]);
					if (bal > 1 || bal < -1) {
						int side = bal > 1 ? 1 : 0;
						NT *c = _n(n)._child[side];
						int cbal = _height(_n(c)._child[1]) - _height(_n(c)._child[0]);
						/* A child leaning the other way needs a rotation of its own first.
						   Inserting 3, 1, 2 gives node 3 a balance of -2 and its child 1 a balance
						   of +1: 2 is rotated above 1, then above 3, and ends up on top. */
						if ((side == 1 && cbal < 0) || (side == 0 && cbal > 0))
							_rotate(c, !side);
						_rotate(n, side);
						n = _n(n)._parent;   /* the node that took n's place */
					}
					n = _n(n)._parent;
				}
			}

			template <typename FN>
			static void _for_each(NT *n, FN const &fn)
			{
				/* in order, iterative so deep trees cannot exhaust the stack */
				NT *curr = n ? _leftmost(n) : nullptr;
				while (curr) {
					/* Taken before the call, since fn may remove curr. Removing the successor
					   instead would leave this pointer stale. */
					NT *next = _successor(curr);
					fn(*curr);
					curr = next;
				}
			}

			static NT *_leftmost(NT *n)
			{
				while (_n(n)._child[0]) n = _n(n)._child[0];
				return n;
			}

			static NT *_successor(NT *n)
			{
				if (_n(n)._child[1]) return _leftmost(_n(n)._child[1]);
				NT *p = _n(n)._parent;
				/* Climbs while coming from a right child, as those ancestors were visited already.
				   Past the largest node this ends in null. */
				while (p && _n(p)._child[1] == n) { n = p; p = _n(p)._parent; }
				return p;
			}

		public:

			void insert(NT *node)
			{
				Avl_node<NT> &nn = _n(node);
				nn._child[0] = nn._child[1] = nn._parent = nullptr;
				nn._height = 1;
				if (!_root) { _root = node; return; }
				NT *p = _root;
				for (;;) {
					/* A node that is not higher goes left, including one with an equal key under a
					   strict order. */
					int side = p->higher(node) ? 1 : 0;
					if (!_n(p)._child[side]) {
						_n(p)._child[side] = node;
						nn._parent = p;
						break;
					}
					p = _n(p)._child[side];
				}
				_rebalance(p);
			}

			void remove(NT *node)
			{
				Avl_node<NT> &nn = _n(node);
				NT *rebalance_from;
				if (nn._child[0] && nn._child[1]) {
					/* put the in-order successor in the node's place */
					NT *s = _leftmost(nn._child[1]);
					NT *s_parent = _n(s)._parent;
					/* Start at the lowest node whose subtree changed. If s is the direct child, as
					   when removing 2 from 1, 2, 3, its old parent is the node leaving the tree,
					   so s itself is the start. */
					rebalance_from = (s_parent == node) ? s : s_parent;
					if (s_parent != node) {
						/* s is leftmost and has no left child, so its right child can simply move
						   up. */
						_replace_child(s_parent, s, _n(s)._child[1]);
						_n(s)._child[1] = nn._child[1];
						_n(nn._child[1])._parent = s;
					}
					_n(s)._child[0] = nn._child[0];
					_n(nn._child[0])._parent = s;
					_replace_child(nn._parent, node, s);
				} else {
					/* At most one child exists here; c is null for a leaf. */
					NT *c = nn._child[0] ? nn._child[0] : nn._child[1];
					rebalance_from = nn._parent;
					_replace_child(nn._parent, node, c);
				}
				nn._child[0] = nn._child[1] = nn._parent = nullptr;
				/* The walk also passes s and corrects the height it had at its old place. Null,
				   after removing a root with fewer than two children, makes this a no-op. */
				_rebalance(rebalance_from);
			}

			/* This is the root, where lookups start, and not the smallest node. */
			NT *first() const { return _root; }

			/* visits the nodes in ascending order; fn may remove the visited node */
			template <typename FN>
			void for_each(FN const &fn) const { _for_each(_root, fn); }
	};

	/*
	 * Dictionary of elements keyed by a name, ordered byte by byte as
	 * unsigned characters (a prefix comes before its extensions).
	 */
	template <typename T, typename NAME>
	class Dictionary
	{
		public:

			class Element : public Avl_node<Element>
			{
				private:

					friend class Dictionary;
					friend class Avl_tree<Element>;

					Dictionary &_dictionary;

					bool higher(Element const *other) const
					{
						return strcmp(other->name.string(), name.string()) > 0;
					}

				public:

					NAME const name;

					Element(Dictionary &dictionary, NAME const &name)
					: _dictionary(dictionary), name(name)
					{
						/* Throws before the insertion. The destructor then does not run, so an
						   element that was never linked is not removed. */
						if (dictionary.exists(name)) throw typename Dictionary::Name_not_unique();
						dictionary._tree.insert(this);
					}

					/* Touches the dictionary, which must therefore outlive its elements. */
					~Element() { _dictionary._tree.remove(this); }

					Element(Element const &) = delete;
					Element &operator = (Element const &) = delete;
			};

			struct Name_not_unique : Exception { };

		private:

			Avl_tree<Element> _tree { };

			Element *_lookup(NAME const &name) const
			{
				Element *e = _tree.first();
				while (e) {
					int cmp = strcmp(name.string(), e->name.string());
					if (cmp == 0) return e;
					/* Same direction as higher(): looking up "b" at element "a" gives cmp > 0 and
					   goes right. */
					e = e->child(cmp > 0);
				}
				return nullptr;
			}

		public:

			template <typename FN, typename NO_MATCH_FN>
			void with_element(NAME const &name, FN const &match_fn, NO_MATCH_FN const &no_match_fn)
			{
				/* The cast requires T to derive from Element. */
				if (Element *e = _lookup(name)) match_fn(static_cast<T &>(*e));
				else no_match_fn();
			}

			template <typename FN, typename NO_MATCH_FN>
			void with_element(NAME const &name, FN const &match_fn, NO_MATCH_FN const &no_match_fn) const
			{
				if (Element *e = _lookup(name)) match_fn(static_cast<T const &>(*e));
				else no_match_fn();
			}

			bool exists(NAME const &name) const { return _lookup(name) != nullptr; }

			/* ascending name order; fn may destroy the element it is given */
			template <typename FN>
			void for_each(FN const &fn) const
			{
				_tree.for_each([&] (Element &e) { fn(static_cast<T &>(e)); });
			}

			template <typename FN>
			bool with_any_element(FN const &fn)
			{
				/* Takes the root, so the choice follows no name order. The element is not touched
				   after fn, which may destroy it. */
				Element *e = _tree.first();
				if (!e) return false;
				fn(static_cast<T &>(*e));
				return true;
			}
	};
}
