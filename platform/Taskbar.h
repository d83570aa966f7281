#pragma once
// Progress of the installer shown on the desktop's task bar or launcher. Linux desktops have no
// common place for it that reaches a program without a desktop file of its own, so this records
// what the window asked for and shows nothing; the window calls it as it would a real one.
namespace platform {

enum class TaskbarState { None, Normal, Error };

class CTaskbarProgress {
 public:
  // The value out of `total`; values outside 0 ... total are kept as they come.
  void SetProgressValue(int value, int total) {
    value_ = value;
    total_ = total;
  }
  void SetProgressState(TaskbarState state) { state_ = state; }
  int Value() const { return value_; }
  int Total() const { return total_; }
  TaskbarState State() const { return state_; }

 private:
  int value_ = 0;
  int total_ = 100;
  TaskbarState state_ = TaskbarState::None;
};

}  // namespace platform
