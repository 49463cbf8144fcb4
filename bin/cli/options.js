'use strict';
// Command line options: `--name value`, `--name=value`, short aliases, repeatable
// options and `--` to end them. Anything wrong is a UsageError, which exits with 2.

class UsageError extends Error {}

// schema: { name: { type: 'string' | 'boolean', multiple?: true, short?: 'x' } }
function parseOptions(args, schema) {
  const shorts = new Map(Object.entries(schema).filter(([, o]) => o.short).map(([name, o]) => [o.short, name]));
  const values = {};
  const positionals = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--') {
      positionals.push(...args.slice(i + 1));
      break;
    }
    if (arg === '-' || !arg.startsWith('-')) {
      positionals.push(arg);
      continue;
    }
    let name;
    let inline;
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      name = eq < 0 ? arg.slice(2) : arg.slice(2, eq);
      if (eq >= 0) inline = arg.slice(eq + 1);
    } else {
      name = shorts.get(arg.slice(1));
      if (name === undefined) throw new UsageError(`unknown option ${arg}`);
    }
    const option = Object.hasOwn(schema, name) ? schema[name] : undefined;
    if (!option) throw new UsageError(`unknown option --${name}`);
    let value = true;
    if (option.type === 'string') {
      if (inline !== undefined) value = inline;
      else if (i + 1 < args.length) value = args[++i];
      else throw new UsageError(`option --${name} needs a value`);
    } else if (inline !== undefined) {
      throw new UsageError(`option --${name} takes no value`);
    }
    if (option.multiple) {
      (values[name] ??= []).push(value);
    } else if (Object.hasOwn(values, name)) {
      throw new UsageError(`option --${name} is given more than once`);
    } else {
      values[name] = value;
    }
  }
  return { values, positionals };
}

const MAX_U32 = 4294967295;

// A whole decimal number from `min` (0 unless given) to 2^32 - 1, as the tag fields hold them.
function parseCount(text, what, min = 0) {
  if (!/^\d+$/.test(text) || Number(text) < min || Number(text) > MAX_U32) {
    throw new UsageError(`${what} must be a whole number from ${min} to ${MAX_U32}, not '${text}'`);
  }
  return Number(text);
}

// "3/12", "3" or "/12" as an ApiPosition.
function parsePosition(text, what) {
  const match = /^(\d*)(?:\/(\d+))?$/.exec(text);
  if (!match || (match[1] === '' && match[2] === undefined)) {
    throw new UsageError(`${what} must look like 3, 3/12 or /12, not '${text}'`);
  }
  const position = {};
  if (match[1] !== '') position.no = parseCount(match[1], what);
  if (match[2] !== undefined) position.of = parseCount(match[2], what);
  return position;
}

module.exports = { UsageError, parseOptions, parseCount, parsePosition, MAX_U32 };
