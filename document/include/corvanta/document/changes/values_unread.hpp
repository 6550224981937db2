// Reading changes whose values will never be looked at.
#pragma once

namespace corvanta::doc {

// While one is alive on a thread, the values of the changes read there are checked as they would be
// read (a value that doesn't read still fails the message) but not kept: each reads as null. For the
// messages of a session whose changes are refused before they are looked at, so that their values cost
// no memory.
class ValuesUnread {
  public:
    explicit ValuesUnread(bool unread = true);
    ~ValuesUnread();
    ValuesUnread(const ValuesUnread&) = delete;
    ValuesUnread& operator=(const ValuesUnread&) = delete;

  private:
    bool outer_;
};

}  // namespace corvanta::doc
