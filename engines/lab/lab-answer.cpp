// lab-answer: judges a learner's answer to one of the lab's exercises.
//
//   usage: lab-answer judge RIGHT GIVEN [--reply ANSWER TEXT]... -- FORM-WORD...
//
// RIGHT is the answer the exercise's run gave, GIVEN the learner's; both are read by the
// form that the FORM-WORDs name (answer.h lists the forms). Each --reply gives what to
// say to one wrong answer. Prints "right", "wrong" (then the reply to that answer, if the
// exercise has one) or "unreadable" (GIVEN is none of the form's ways of writing an
// answer), and ends 0, 1 or 3. A form, a RIGHT or a reply's ANSWER that makes no sense is
// the exercise's fault: it is reported on standard error, with status 2.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"

namespace {

int usage() {
  fputs("usage: lab-answer judge RIGHT GIVEN [--reply ANSWER TEXT]... -- FORM-WORD...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4 || strcmp(argv[1], "judge") != 0) return usage();
  const std::string right = argv[2], given = argv[3];
  std::vector<answer::Reply> replies;
  int i = 4;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 3) {
    if (strcmp(argv[i], "--reply") != 0 || i + 2 >= argc) return usage();
    replies.push_back({argv[i + 1], argv[i + 2]});
  }
  if (i >= argc) return usage();
  const std::vector<std::string> form(argv + i + 1, argv + argc);
  std::string error;
  const auto judgement = answer::judge(form, right, given, replies, &error);
  if (!judgement) {
    fprintf(stderr, "lab-answer: %s\n", error.c_str());
    return 2;
  }
  switch (judgement->verdict) {
    case answer::Verdict::Right:
      puts("right");
      return 0;
    case answer::Verdict::Wrong:
      puts("wrong");
      if (!judgement->reply.empty()) puts(judgement->reply.c_str());
      return 1;
    case answer::Verdict::Unreadable:
      puts("unreadable");
      return 3;
  }
  return 2;
}
