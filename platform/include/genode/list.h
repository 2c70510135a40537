/*
 * Intrusive single-linked list and first-in-first-out queue
 */
#pragma once

#include <genode/exception.h>

namespace Genode {

	/* Links objects through a pointer embedded in their own base class, so inserting and removing
	   allocate nothing and the containers own nothing. An element must outlive its membership and
	   can be in one container per base at a time. List inserts at the front or after a given
	   element, while Fifo appends at the tail and takes from the head. Removal in both walks from
	   the start to find the predecessor. */
	template <typename LT> class List;

	template <typename LT>
	class List_element_base
	{
		private:
			friend class List<LT>;
			LT *_next = nullptr;
		public:
			LT *next() const { return _next; }
	};

	template <typename LT>
	class List
	{
		private:

			LT *_first = nullptr;

		public:

			using Element = List_element_base<LT>;

			LT *first() const { return _first; }

			/* inserts after 'at', or at the front */
			void insert(LT *le, LT const *at = nullptr)
			{
				if (!at) { static_cast<Element *>(le)->_next = _first; _first = le; return; }
				LT *a = const_cast<LT *>(at);
				static_cast<Element *>(le)->_next = static_cast<Element *>(a)->_next;
				static_cast<Element *>(a)->_next = le;
			}

			/* An element that is not in the list leaves it unchanged. A removed one keeps its old
			   _next, which insert overwrites on reuse. */
			void remove(LT const *le)
			{
				if (!_first) return;
				if (_first == le) { _first = static_cast<Element *>(_first)->_next; return; }
				for (LT *e = _first; static_cast<Element *>(e)->_next; e = static_cast<Element *>(e)->_next)
					if (static_cast<Element *>(e)->_next == le) {
						static_cast<Element *>(e)->_next = static_cast<Element const *>(le)->_next;
						return;
					}
			}
	};

	/* list element that refers to an object */
	template <typename T>
	class List_element : public List<List_element<T>>::Element
	{
		private:
			T *_object;
		public:
			List_element(T *object) : _object(object) { }
			T *object() const { return _object; }
	};

	template <typename QT> class Fifo;

	template <typename QT>
	class Fifo_element_base
	{
		private:
			friend class Fifo<QT>;
			QT  *_next = nullptr;
			/* Lets enqueue detect membership without a search; only enqueue sets it and only
			   remove clears it. */
			bool _enqueued = false;
		public:
			QT *next() const { return _next; }
	};

	template <typename QT>
	class Fifo
	{
		private:

			QT *_head = nullptr;
			QT *_tail = nullptr;

			static Fifo_element_base<QT> &_e(QT *q) { return *static_cast<Fifo_element_base<QT> *>(q); }

		public:

			using Element = Fifo_element_base<QT>;

			bool empty() const { return _head == nullptr; }

			void enqueue(QT &q)
			{
				/* Queueing an element twice is ignored. Resetting the _next of a queued element
				   would cut off everything behind it. */
				if (_e(&q)._enqueued) return;
				_e(&q)._next = nullptr;
				_e(&q)._enqueued = true;
				if (_tail) _e(_tail)._next = &q; else _head = &q;
				_tail = &q;
			}

			void remove(QT &q)
			{
				QT *prev = nullptr;
				for (QT *e = _head; e; prev = e, e = _e(e)._next) {
					if (e != &q) continue;
					if (prev) _e(prev)._next = _e(e)._next; else _head = _e(e)._next;
					/* Removing the last element moves the tail back to its predecessor. For a sole
					   element prev is null, so head and tail both become null. */
					if (_tail == e) _tail = prev;
					_e(e)._next = nullptr;
					_e(e)._enqueued = false;
					return;
				}
			}

			template <typename FN>
			void dequeue(FN const &fn)
			{
				if (!_head) return;
				QT *q = _head;
				/* The element leaves the queue before fn runs, so fn may enqueue it again or
				   destroy it. */
				remove(*q);
				fn(*q);
			}

			/* fn may remove the element it is given */
			template <typename FN>
			void for_each(FN const &fn) const
			{
				/* The successor is read before the call, as remove clears _next and would end the
				   walk early. */
				for (QT *e = _head; e; ) { QT *next = _e(e)._next; fn(*e); e = next; }
			}

			template <typename FN>
			void head(FN const &fn) const { if (_head) fn(*_head); }
	};

	template <typename T>
	class Fifo_element : public Fifo<Fifo_element<T>>::Element
	{
		private:
			T &_object;
		public:
			Fifo_element(T &object) : _object(object) { }
			T       &object()       { return _object; }
			T const &object() const { return _object; }
	};
}
