/*
 * The grammar of the expression language ("C-like"): C operators with C precedence,
 * decimal numbers, double-quoted strings, attribute names and calls of built-in functions.
 * An LALR(1) parser with default reductions: the expected-token lists of its messages
 * follow from that automaton, so the grammar stays in this form.
 *
 * The generated parser function is wrapped by yyparse below, which releases what a failed
 * parse had built and the scanner's buffer.
 */

%code top {
// The generated parser runs under this name; yyparse (end of this file) wraps it.
#define yyparse expressionParseTokens
}

%code requires {
#include "expression.h"
#include "list.h"
}

%code {
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <string>

#include "operators.h"
#include "ywn.h"

// Text of the current token (the scanner's).
extern char *yytext;

namespace {

// The parser's own messages, in the wording the agent's traces use.
const char *parserMessage(const char *text) {
    return strcmp(text, "memory exhausted") == 0 ? "parser stack overflow" : text;
}

// A copy of the current token's text, with malloc (the nodes release names with free).
char *tokenCopy() {
    char *copy = strdup(yytext ? yytext : "");
    return copy;
}

// Deletes an argument list and its trees.
void deleteArguments(List *arguments) {
    if (!arguments) return;
    for (int i = 0; i < arguments->getCount(); ++i) delete static_cast<Expression *>(arguments->get(i));
    delete arguments;
}

// A real literal read with the point as decimal separator, whatever locale the process
// has set; out of range it is infinite or zero, as strtod reads it.
double realValue(const char *text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return cLocale ? strtod_l(text, nullptr, cLocale) : strtod(text, nullptr);
}

} // namespace

#define YY_(Msgid) parserMessage(Msgid)

// A node deeper than EXPRESSION_MAX_DEPTH ends the parse as the parser's own stack overflow
// does (result 2, "parser stack overflow"), the node released with its operands: a chain of
// left-associative operators keeps that stack short while its tree grows a level per operand.
#define BOUND_DEPTH(node)                                \
    do {                                                 \
        if ((node)->getDepth() > EXPRESSION_MAX_DEPTH) { \
            delete (node);                               \
            YYNOMEM;                                     \
        }                                                \
    } while (0)
}

%define parse.error custom
%define parse.trace

%union {
    Expression *node;
    List *list;
    char *name;
}

%token TOKEN_IDENTIFIER 258
%token TOKEN_NUMBER 259
%token TOKEN_STRING 260
%token TOKEN_ADD 261
%token TOKEN_MIN 262
%token TOKEN_MULT 263
%token TOKEN_DIV 264
%token TOKEN_PERC 265
%token TOKEN_FLOAT 266
%token TOKEN_LT 267
%token TOKEN_GT 268
%token TOKEN_LTE 269
%token TOKEN_GTE 270
%token TOKEN_QUESTION 271
%token TOKEN_AND 272
%token TOKEN_OR 273
%token TOKEN_COMP 274
%token TOKEN_NOT 275
%token TOKEN_EQ 276
%token TOKEN_NE 277
%token NEG 278
%token '(' ')' ':' ','

%right TOKEN_QUESTION ':'
%left TOKEN_OR
%left TOKEN_AND
%left TOKEN_EQ TOKEN_NE
%left TOKEN_LT TOKEN_GT TOKEN_LTE TOKEN_GTE
%left TOKEN_ADD TOKEN_MIN
%left TOKEN_MULT TOKEN_DIV TOKEN_PERC
%right NEG TOKEN_COMP TOKEN_NOT

%type <node> Expression
%type <list> ExpressionList
%type <name> Identifier

/* A failed parse releases every node, list and name still on the stack. */
%destructor { delete $$; } <node>
%destructor { deleteArguments($$); } <list>
%destructor { free($$); } <name>

%start Start

%%

Start
    : Expression { expressionResult = $1; }
    ;

Expression
    : Identifier { $$ = new AttributeExpression($1); }
    | Identifier '(' ')' { $$ = new FunctionExpression($1, new List()); }
    | Identifier '(' ExpressionList ')' { $$ = new FunctionExpression($1, $3); BOUND_DEPTH($$); }
    | TOKEN_NUMBER { $$ = new NumberExpression(yytext); }
    | TOKEN_FLOAT { $$ = new NumberExpression(realValue(yytext)); }
    | TOKEN_STRING { $$ = new StringExpression(yytext); }
    | Expression TOKEN_ADD Expression { $$ = new AddExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_MIN Expression { $$ = new SubtractExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_MULT Expression { $$ = new MultiplyExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_DIV Expression { $$ = new DivideExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_PERC Expression { $$ = new PercentageExpression($1, $3); BOUND_DEPTH($$); }
    | TOKEN_MIN Expression %prec NEG { $$ = new NegateExpression($2); BOUND_DEPTH($$); }
    | Expression TOKEN_LT Expression { $$ = new LessThanExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_LTE Expression { $$ = new LessThanEqualExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_GT Expression { $$ = new GreaterThanExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_GTE Expression { $$ = new GreaterThanEqualExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_QUESTION Expression ':' Expression { $$ = new IfExpression($1, $3, $5); BOUND_DEPTH($$); }
    | Expression TOKEN_EQ Expression { $$ = new EqualsExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_NE Expression { $$ = new NotEqualsExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_AND Expression { $$ = new AndExpression($1, $3); BOUND_DEPTH($$); }
    | Expression TOKEN_OR Expression { $$ = new OrExpression($1, $3); BOUND_DEPTH($$); }
    | TOKEN_COMP Expression { $$ = new ComplementExpression($2); BOUND_DEPTH($$); }
    | TOKEN_NOT Expression { $$ = new NotExpression($2); BOUND_DEPTH($$); }
    | '(' Expression ')' { $$ = $2; }
    ;

ExpressionList
    : Expression {
          $$ = new List();
          $$->add($1);
      }
    | Expression ',' ExpressionList {
          $3->insert(0, $1);
          $$ = $3;
      }
    ;

Identifier
    : TOKEN_IDENTIFIER { $$ = tokenCopy(); }
    ;

%%

namespace {

// Name of a token in the messages: the end of the text is "$", the others as declared.
const char *tokenName(yysymbol_kind_t symbol) {
    return symbol == YYSYMBOL_YYEOF ? "$" : yysymbol_name(symbol);
}

} // namespace

// "parse error", with the expected tokens when there are at most four of them.
static int yyreport_syntax_error(const yypcontext_t *context) {
    yysymbol_kind_t expected[4];
    const int count = yypcontext_expected_tokens(context, expected, 4);
    try {
        std::string message = "parse error";
        for (int i = 0; i < count; ++i) {
            message += i == 0 ? ", expecting `" : " or `";
            message += tokenName(expected[i]);
            message += "'";
        }
        yyerror(message.c_str());
    } catch (const std::bad_alloc &) {
        yyerror("parse error; also virtual memory exceeded");
    }
    return 0;
}

int yyerror(const char *message) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "Error found: %s", message ? message : "");
    return 0;
}

#undef yyparse

int yyparse() {
    expressionResult = nullptr;
    int result = expressionParseTokens();
    // The root is handed out only by a parse that accepted the whole text: a text with
    // more after a complete expression fails after the root was built.
    if (result != 0) {
        delete expressionResult;
        expressionResult = nullptr;
    }
    if (expressionResult) expressionResult->prepareEvaluation();
    // What the scanner read past the failing token must not reach the next parse.
    expr_clean_buffer();
    return result;
}
